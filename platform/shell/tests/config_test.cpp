/*
 * Checks three access rules. url_in_scope admits a URL only when it starts with a listed pattern's
 * text before the '*'. command_granted allows a command only to a window listed in a capability
 * that names that command. check_command_origin accepts a command only from the main window, on
 * the app's own page and origin, with the expected token.
 */
#include "tovra/shell/config.hpp"

#include <gtest/gtest.h>

#include "tovra/shell/command_origin.hpp"

namespace {

using tovra::shell::AppConfig;

// Look-alike hosts, credentials, a scope URL hidden in a query, and spaces, newlines or
// backslashes after a valid prefix are all refused. A bare host without a slash is also refused.
TEST(UrlScope, AdmitsOnlyTheListedPrefixes) {
    const std::vector<std::string> scope = {"https://privacy.tovra.com/*", "https://tovra.com/*",
                                            "mailto:*"};
    struct Case {
        std::string_view url;
        bool ok;
    } cases[] = {
        {"https://tovra.com/", true},
        {"https://tovra.com/shop/item?id=1#x", true},
        {"https://privacy.tovra.com/policy", true},
        {"mailto:support@tovra.com", true},
        {"mailto:", true},
        {"https://tovra.com", false},  // the pattern asks for a path
        {"http://tovra.com/", false},
        {"https://tovra.com.evil.example/", false},
        {"https://evil.example/?u=https://tovra.com/", false},
        {"https://tovra.com@evil.example/", false},
        {"https://tovra.com/\\@evil.example", false},
        {"https://tovra.com/ x", false},
        {"https://tovra.com/\nx", false},
        {"tel:+358123", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(tovra::shell::url_in_scope(scope, c.url), c.ok) << c.url;
}

TEST(Permissions, GrantOnlyListedCommandsToListedWindows) {
    AppConfig config;
    // One capability, "default", lists window "main" and grants it two commands.
    config.capabilities.push_back(
        {"default", {"main"}, {"plugin:process|restart", "plugin:event|listen"}});
    EXPECT_TRUE(tovra::shell::command_granted(config, "main", "plugin:process|restart"));
    EXPECT_TRUE(tovra::shell::command_granted(config, "main", "plugin:event|listen"));
    EXPECT_FALSE(tovra::shell::command_granted(config, "main", "plugin:process|exit"));
    EXPECT_FALSE(tovra::shell::command_granted(config, "other", "plugin:process|restart"));
}

// nullopt means accepted, and any other value means refused. Each case changes one field of the
// good origin, so every field must match on its own.
TEST(CommandOrigin, AnswersOnlyTheMainFrameOfTheOwnPage) {
    const std::string token = "0123456789abcdef0123456789abcdef";
    const tovra::shell::CommandOrigin good{"main", "tovra://localhost/", "tovra://localhost",
                                           token};
    EXPECT_EQ(tovra::shell::check_command_origin(good, token), std::nullopt);

    struct Case {
        const char* what;
        tovra::shell::CommandOrigin from;
    } cases[] = {
        {"another window", {"second", good.page_url, good.origin, token}},
        {"no window", {"", good.page_url, good.origin, token}},
        {"a page elsewhere", {"main", "https://tovra.com/", good.origin, token}},
        {"a look-alike page", {"main", "tovra://localhostevil/", good.origin, token}},
        {"another origin", {"main", good.page_url, "https://evil.example", token}},
        {"no origin", {"main", good.page_url, "", token}},
        {"a frame without the token", {"main", good.page_url, good.origin, ""}},
        {"a wrong token", {"main", good.page_url, good.origin, "x" + token.substr(1)}},
    };
    for (const auto& c : cases)
        EXPECT_NE(tovra::shell::check_command_origin(c.from, token), std::nullopt) << c.what;
    EXPECT_NE(tovra::shell::check_command_origin({"main", good.page_url, good.origin, ""}, ""),
              std::nullopt)
        << "an empty expected token never matches";
}

}  // namespace
