/*
 * Builds a ConversationStore whose only state is its data directory, kept in a shared Inner so
 * that copies of the store share it.
 */
#include "server/conversation_store.hpp"

namespace zel::server {

struct ConversationStore::Inner {
    std::filesystem::path data_dir;
};

ConversationStore::ConversationStore(std::filesystem::path data_dir) : inner_(std::make_shared<Inner>()) {
    inner_->data_dir = std::move(data_dir);
}

}  // namespace zel::server
