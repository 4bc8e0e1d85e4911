// The library's sources are gathered from this folder; this unit keeps the
// library non-empty while it has no other.
namespace zel::server::edits {}
