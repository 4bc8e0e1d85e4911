// The readers of what the host sends: loose string and integer members, the
// working directory and project path in its answers, and path comparison.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "server/host/host_payloads.hpp"
#include "server/host/host_projects.hpp"
#include "server/host/host_status.hpp"

namespace zel::server::host {
namespace {

using Json = nlohmann::json;
using Text = std::optional<std::string>;

TEST(HostPayloads, IntFieldReadings) {
    const std::pair<Json, std::optional<int64_t>> cases[] = {
        {12, 12},
        {"12", 12},
        {" +12 ", 12},
        {"-0", 0},
        {"-7", -7},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {Json(9223372036854775808ull), std::nullopt},
        {3.0, std::nullopt},
        {"1e3", std::nullopt},
        {"12abc", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"+-1", std::nullopt},
        {"", std::nullopt},
        {true, std::nullopt},
        {nullptr, std::nullopt},
    };
    for (const auto& [value, expected] : cases) {
        EXPECT_EQ(int_field(Json{{"n", value}}, "n"), expected) << value;
    }
    EXPECT_EQ(int_field(Json::object(), "n"), std::nullopt);
}

TEST(HostPayloads, StringFieldReadings) {
    const std::pair<Json, Text> cases[] = {
        {"  a b  ", "a b"},
        {"\u00A0x\u3000", "x"},  // Unicode white space counts
        {"   ", std::nullopt},
        {"", std::nullopt},
        {5, std::nullopt},
        {nullptr, std::nullopt},
        {Json::array({"a"}), std::nullopt},
    };
    for (const auto& [value, expected] : cases) EXPECT_EQ(string_field(Json{{"k", value}}, "k"), expected) << value;
    EXPECT_EQ(string_field(Json::array(), "k"), std::nullopt);
}

TEST(HostPayloads, PayloadObjectIsTheFirstArgumentWhenAnObject) {
    Json note{{"method", "m"}};
    EXPECT_EQ(payload_to_object(Json::array({note, "extra", 3}), false), note);
    EXPECT_EQ(payload_to_object(Json::array({Json::array({note})}), false), std::nullopt);
    EXPECT_EQ(payload_to_object(Json::array({"text"}), false), std::nullopt);
    EXPECT_EQ(payload_to_object(Json::array(), false), std::nullopt);
    EXPECT_EQ(payload_to_object(Json::array({note}), true), std::nullopt);
}

TEST(HostStatus, WorkingDirectoryOfAnAnswer) {
    const std::pair<const char*, Text> cases[] = {
        {R"({"cwd": " /w "})", "/w"},
        {R"({"data": {"cwd": "/d"}})", "/d"},
        {R"({"cwd": "  ", "data": {"cwd": "/fallback"}})", "/fallback"},
        {R"({"cwd": 5, "data": {"cwd": "/fallback"}})", "/fallback"},
        {R"({"cwd": "/top", "data": {"cwd": "/inner"}})", "/top"},
        {R"([{"x": 1}, {"cwd": "/second"}, {"cwd": "/third"}])", "/second"},
        {R"({"data": [{"data": {"cwd": "/deep"}}]})", "/deep"},
        {R"({"result": {"cwd": "/not-searched"}})", std::nullopt},
        {R"({"ok": true})", std::nullopt},
        {R"("/a string")", std::nullopt},
        {"null", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(cwd_from_value(Json::parse(text)), expected) << text;
}

TEST(HostProjects, ProjectPathOfAnAnswer) {
    const std::pair<const char*, Text> cases[] = {
        {R"({"resolved_path": " /r ", "path": "/p"})", "/r"},
        {R"({"resolved_path": "  ", "path": "/p"})", "/p"},
        {R"({"project": {"path": "/proj"}})", "/proj"},
        {R"({"path": 3, "project": {"path": "/proj"}})", "/proj"},
        {R"({"data": {"project": {"path": "/in-data"}}})", "/in-data"},
        {R"({"data": [{"x": 1}, {"path": "/first"}, {"path": "/second"}]})", "/first"},
        {R"({"project": "/not-an-object"})", std::nullopt},
        {R"([{"resolved_path": ""}, {"resolved_path": "/b"}])", "/b"},
        {R"({"ok": true})", std::nullopt},
        {R"("/a string")", std::nullopt},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(sidebar_project_result_path(Json::parse(text)), expected) << text;
}

TEST(HostProjects, SameLogicalPath) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    const Case cases[] = {
        {"/w/p", "/w/p/", true},
        {" /w/p// ", "/w/p", true},
        {"/", "", false},
        {"/", " / ", true},
        {"//", "", true},
        {"/W/p", "/w/p", false},
        {"/w/./p", "/w/p", false},
        {"/w//p", "/w/p", false},
    };
    for (const auto& c : cases) EXPECT_EQ(same_logical_path(c.a, c.b), c.same) << c.a << " | " << c.b;
}

TEST(HostProjects, UnavailableStatus) {
    EXPECT_EQ(ze2_project_status_unavailable("/p", std::nullopt, "sidebar_unavailable"),
              Json::parse(R"({"ok": true, "connected": false, "target_path": "/p", "current_cwd": null,
                              "matches_current": false, "known": false, "reason": "sidebar_unavailable",
                              "action": "disabled", "lookup": null})"));
    EXPECT_EQ(ze2_project_status_unavailable("/p", std::string("/root"), "lookup_failed")["current_cwd"], "/root");
}

}  // namespace
}  // namespace zel::server::host
