#include "dnq_common/platform/gui/browser.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "dnq_common/platform/logging.hpp"
#include "dnq_common/widgets/help_menu.hpp"
#include "harness.hpp"

namespace {

using dnq_common::utils::ErrorKind;
using namespace std::chrono_literals;

// Addresses xdg-open would misread are refused before anything is started.
TEST(SystemBrowserTest, RefusesAddressesThatWouldReadAsOptions) {
    const auto browser = dnq_common::platform::make_system_browser();
    for (const std::string url : {"", "-", "--help", "-https://example.org"}) {
        const auto opened = browser->open(url);
        ASSERT_FALSE(opened.has_value()) << url;
        EXPECT_EQ(opened.error().kind, ErrorKind::InvalidInput) << url;
    }
}

// A launcher that starts but ends unsuccessfully is a failed launch: the Help menu logs it
// with the error line of a failed open, once; a launcher that succeeds logs nothing.
TEST(SystemBrowserTest, LaunchFailingAfterTheStartIsLoggedOnce) {
    struct Case {
        const char* launcher;
        const char* expected;  // null: nothing logged
    };
    const Case cases[] = {
        {"false",
         "ERROR [dnq_common::widgets::help_menu] Failed to open browser: false ended with exit "
         "status 1"},
        {"true", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.launcher);
        const auto browser = dnq_common::platform::make_system_browser(c.launcher);
        dnq_common::platform::logging::CaptureLog log;
        ASSERT_TRUE(browser->open("https://example.org").has_value());
        // The launcher is reaped in the background; a generous bound, never a timing check.
        const auto deadline = std::chrono::steady_clock::now() + (c.expected ? 20s : 1s);
        while (std::chrono::steady_clock::now() < deadline && log.lines().empty()) {
            dnq_common::widgets::help_menu::report_late_browser_failures(browser.get());
            std::this_thread::sleep_for(10ms);
        }
        dnq_common::widgets::help_menu::report_late_browser_failures(browser.get());
        if (c.expected != nullptr) {
            EXPECT_THAT(log.lines(), ::testing::ElementsAre(c.expected));
        } else {
            EXPECT_THAT(log.lines(), ::testing::IsEmpty());
        }
    }
}

// The menu reports what the browser found failed when it is next drawn.
TEST(SystemBrowserTest, HelpMenuReportsLateFailuresWhenDrawn) {
    class LateFailingBrowser final : public dnq_common::platform::Browser {
      public:
        std::expected<void, dnq_common::utils::Error> open(std::string_view) override { return {}; }
        std::vector<dnq_common::utils::Error> take_late_failures() override {
            return std::exchange(failures, {});
        }
        std::vector<dnq_common::utils::Error> failures = {
            {ErrorKind::Other, "xdg-open ended with exit status 4"}};
    };
    dnq_test::Harness h;
    LateFailingBrowser browser;
    dnq_common::platform::logging::CaptureLog log;
    h.frames(2, [&] {
        ImGui::Begin("host", nullptr, ImGuiWindowFlags_MenuBar);
        if (ImGui::BeginMenuBar()) {
            dnq_common::widgets::help_menu::HelpMenu{nullptr, &browser, {}}.ui();
            ImGui::EndMenuBar();
        }
        ImGui::End();
    });
    EXPECT_THAT(log.lines(), ::testing::ElementsAre(
                                 "ERROR [dnq_common::widgets::help_menu] Failed to open browser: "
                                 "xdg-open ended with exit status 4"));
}

}  // namespace
