// The conversations directory: metadata, transcripts, their in-memory indexes
// and window cursors, pins, drafts, approvals and forks.
#pragma once

#include <filesystem>
#include <memory>

namespace zel::server {

class ConversationStore {
public:
    // The store over `<data_dir>/conversations`; touches no file yet.
    explicit ConversationStore(std::filesystem::path data_dir);

    struct Inner;

private:
    std::shared_ptr<Inner> inner_;
};

}  // namespace zel::server
