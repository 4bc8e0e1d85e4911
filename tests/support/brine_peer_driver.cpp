// Drives a native manager for the KLV peer's integration tests, over
// stdin/stdout JSON lines like the Node peers: each command {"id", "op", ...}
// is answered by one line with the same "id" ("fault" when it failed).
//
// The manager is built with `try_with_env_map` from the process's CAIRN_*
// variables, so its peer starts as it would in the server.
//
//   brine_peer_driver --token-label   prints the label the API token is made over
//
//   hello     {}                         -> {runtime_id, pid}
//   spawn     {backend: "proc"|"pipe", sh}  -> {shell_id, pid}   (/bin/sh -c sh)
//   write     {shell_id, data, newline?} -> {bytes_written}
//   eof       {shell_id}                 -> {}
//   terminate {shell_id}                 -> {exited}  once the record shows the exit
//   rss       {}                         -> {rss_kb, hwm_kb}
//   close     {}                         drops the manager (and so the peer), answers, exits
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "brine_framework/native_manager.hpp"
#include "brine_framework/peer_protocol.hpp"

using namespace zel;
using namespace zel::brine;
using nlohmann::json;

namespace {

void reply(const json& id, json body) {
    body["id"] = id;
    std::cout << body.dump(-1, ' ', false, json::error_handler_t::replace) << std::endl;
}

EnvMap vars_from_process() {
    EnvMap vars;
    for (const char* name : {"CAIRN_BASE_DIR", "CAIRN_REPO_FINGERPRINT", "CAIRN_SECRET", "CAIRN_KLV_CHILD", "KLVCHILD",
                             "CAIRN_DISABLE_KLV_SOCKETIO_PEER", "CAIRN_KLV_SOCKETIO_URL", "RH_FRAMEWORK_URL"}) {
        if (const char* v = std::getenv(name)) vars[name] = v;
    }
    return vars;
}

json memory() {
    std::ifstream status("/proc/self/status");
    json out = json::object();
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) out["rss_kb"] = std::stoull(line.substr(6));
        if (line.starts_with("VmHWM:")) out["hwm_kb"] = std::stoull(line.substr(6));
    }
    return out;
}

Result<json> run(const BrineNativeManager& manager, const json& cmd) {
    const std::string op = cmd.at("op");
    if (op == "hello") return json{{"runtime_id", manager.store().runtime_id}, {"pid", ::getpid()}};
    if (op == "rss") return memory();
    if (op == "spawn") {
        NativeSpawnRequest request;
        request.command = {"/bin/sh", "-c", cmd.at("sh").get<std::string>()};
        request.label = "peer-test";
        const bool pipe = cmd.value("backend", "proc") == "pipe";
        auto record = pipe ? manager.spawn_pipe_with_metadata_blocking(std::move(request), {})
                           : manager.spawn_proc_with_metadata_blocking(std::move(request), {});
        if (!record) return fail(std::move(record.error()));
        return json{{"shell_id", record->id}, {"pid", record->pid}};
    }
    const std::string id = cmd.at("shell_id");
    if (op == "write") {
        auto r = manager.write_to_shell_blocking(id, cmd.at("data").get<std::string>(), cmd.value("newline", false));
        if (!r) return fail(std::move(r.error()));
        return json{{"bytes_written", r->bytes_written}};
    }
    if (op == "eof") {
        auto r = manager.send_shell_eof_blocking(id);
        if (!r) return fail(std::move(r.error()));
        return json::object();
    }
    if (op == "terminate") {
        auto r = manager.terminate_shell_blocking(id);
        if (!r) return fail(std::move(r.error()));
        // The reactor records the exit shortly after the signal.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < until) {
            auto shell = manager.get_shell(id);
            if (shell && *shell && (*shell)->status == BrineNativeShellStatus::Exited) return json{{"exited", true}};
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return json{{"exited", false}};
    }
    return fail("unknown op " + op);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--token-label") {
        std::cout << kKlvTokenLabel << std::endl;
        return 0;
    }
    auto built = BrineNativeManager::try_with_env_map(vars_from_process());
    if (!built) {
        std::cerr << "driver: " << built.error().full() << std::endl;
        return 1;
    }
    std::optional<BrineNativeManager> manager(std::move(*built));

    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.empty()) continue;
        json cmd;
        try {
            cmd = json::parse(line);
        } catch (const std::exception& e) {
            reply(nullptr, {{"fault", std::string("bad command: ") + e.what()}});
            continue;
        }
        const json id = cmd.value("id", json());
        if (cmd.value("op", "") == "close") {
            manager.reset();  // joins the peer: pending notifications go out, then the disconnect
            reply(id, json::object());
            return 0;
        }
        try {
            auto r = run(*manager, cmd);
            if (r) reply(id, std::move(*r));
            else reply(id, {{"fault", r.error().full()}});
        } catch (const std::exception& e) {
            reply(id, {{"fault", e.what()}});
        }
    }
    manager.reset();
    return 0;
}
