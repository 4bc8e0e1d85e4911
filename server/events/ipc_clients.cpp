#include "server/events/ipc_clients.hpp"

namespace zel::server::events {

struct IpcClientStore::Inner {};

IpcClientStore::IpcClientStore() : inner_(std::make_shared<Inner>()) {}

}  // namespace zel::server::events
