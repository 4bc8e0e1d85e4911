// The authenticated sockets of "/ipc" and the owner of each open ask-user
// request. Copies share one store.
#pragma once

#include <memory>

namespace zel::server::events {

class IpcClientStore {
public:
    IpcClientStore();

    struct Inner;

private:
    std::shared_ptr<Inner> inner_;
};

}  // namespace zel::server::events
