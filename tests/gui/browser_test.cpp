#include "dnq_common/platform/gui/browser.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using dnq_common::utils::ErrorKind;

// Addresses xdg-open would misread are refused before anything is started.
TEST(SystemBrowserTest, RefusesAddressesThatWouldReadAsOptions) {
    const auto browser = dnq_common::platform::make_system_browser();
    for (const std::string url : {"", "-", "--help", "-https://example.org"}) {
        const auto opened = browser->open(url);
        ASSERT_FALSE(opened.has_value()) << url;
        EXPECT_EQ(opened.error().kind, ErrorKind::InvalidInput) << url;
    }
}

}  // namespace
