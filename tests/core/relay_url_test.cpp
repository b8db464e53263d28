// The relay URL's rules for the API key: the URL with its key, the URL as logged.
#include "core/relay_url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace varnex {
namespace {

TEST(RelayUrl, ComposesTheApiKey) {
    struct Case {
        const char* url;
        // No key and an empty key differ: nullopt leaves the URL as it is, with any api_key it
        // already carries, while "" still appends "api_key=".
        std::optional<std::string> key;
        const char* expected;
    };
    // Of the key characters tried here only '#' is escaped, since a raw one would start the
    // fragment and cut the key short. '&', a space and '%41' go in unchanged.
    const Case cases[] = {
        {"ws://10.0.0.5:30083/api/ws/l2", "K1", "ws://10.0.0.5:30083/api/ws/l2?api_key=K1"},
        {"ws://h/api/ws/l2?x=1", "K1", "ws://h/api/ws/l2?x=1&api_key=K1"},
        {"ws://h/a?", "K", "ws://h/a?&api_key=K"},
        // The key goes into the query, before any fragment.
        {"ws://h:30083/api/ws/l2#x", "K", "ws://h:30083/api/ws/l2?api_key=K#x"},
        {"ws://h/a?x=1#f", "K", "ws://h/a?x=1&api_key=K#f"},
        {"ws://h/a#frag?", "K", "ws://h/a?api_key=K#frag?"},
        {"ws://h/a#", "K", "ws://h/a?api_key=K#"},
        {"ws://h/a", "x#y", "ws://h/a?api_key=x%23y"},
        {"ws://h/a#f", "x#y", "ws://h/a?api_key=x%23y#f"},
        {"ws://h/a", "a&b c", "ws://h/a?api_key=a&b c"},
        {"ws://h/a", "%41", "ws://h/a?api_key=%41"},
        {"ws://h/a", "", "ws://h/a?api_key="},
        {"ws://h/a", std::nullopt, "ws://h/a"},
        {"ws://h/a?api_key=mine", std::nullopt, "ws://h/a?api_key=mine"},
        {"", "K", "?api_key=K"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(compose_relay_url(c.url, c.key), c.expected) << c.url;
    }
}

// The mask replaces everything from the first key's value to the end of the text, so later
// parameters and the fragment go with it. The name has to match whole, though "api%5Fkey" counts
// as a match and keeps its spelling.
TEST(RelayUrl, MasksEveryApiKeyValue) {
    struct Case {
        const char* url;
        const char* expected;
    };
    const Case cases[] = {
        {"ws://h:1/api/ws/l2?api_key=SECRET", "ws://h:1/api/ws/l2?api_key=***"},
        {"wss://h/p?a=1&api_key=SECRET&b=2", "wss://h/p?a=1&api_key=***"},
        {"ws://h/p?api_key=S1&api_key=S2", "ws://h/p?api_key=***"},
        {"ws://h/p?api%5Fkey=SECRET", "ws://h/p?api%5Fkey=***"},
        {"ws://h/p?api_key=", "ws://h/p?api_key=***"},
        {"ws://h/p?api_key=S#frag", "ws://h/p?api_key=***"},
        // Wherever a key stands: in the fragment too.
        {"ws://h/p#api_key=SECRET", "ws://h/p#api_key=***"},
        {"ws://h/p?a=1#x&api_key=SECRET", "ws://h/p?a=1#x&api_key=***"},
        {"ws://h/p?api%5Fkey=S1#api_key=S2", "ws://h/p?api%5Fkey=***"},
        {"ws://h/p?my_api_key=x&api_keys=y", "ws://h/p?my_api_key=x&api_keys=y"},
        {"ws://h/p#my_api_key=x", "ws://h/p#my_api_key=x"},
        {"ws://h/p?api_key", "ws://h/p?api_key"},
        {"ws://h/p", "ws://h/p"},
        {"ws://h/p#frag", "ws://h/p#frag"},
        // Does not parse as a URL (space, bad port): masked textually.
        {"ws://h/p?api_key=SE CRET", "ws://h/p?api_key=***"},
        {"ws://h:x/p?api_key=SECRET&z=1", "ws://h:x/p?api_key=***"},
        {"not a url api_key=SECRET", "not a url api_key=***"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mask_api_key(c.url), c.expected) << c.url;
    }
}

// A key such as "a&b=c" is composed unescaped, so a mask that stopped at the next '&' would leave
// "b=c" readable.
TEST(RelayUrl, ComposedKeyNeverSurvivesMasking) {
    for (const std::string key :
         {"s3cr3t", "with space", "ctl\x01", "%2F%2F", "a&b=c", "x#frag", "k&api_key=", "=="}) {
        for (const char* relay :
             {"ws://h/api/ws/l2", "ws://h/api/ws/l2?x=1", "ws://h/api/ws/l2#x", "bad url"}) {
            // No piece of the key survives, also where it holds '&', '=' or '#'.
            const std::string keyless = compose_relay_url(relay, std::string());
            // The 8 is the length of "api_key=". For the relay ending in "#x" the keyless URL ends
            // in "?api_key=#x", and the cut drops "#x", just as masking does.
            const std::string shown = keyless.substr(0, keyless.find("api_key=") + 8);
            EXPECT_EQ(mask_api_key(compose_relay_url(relay, key)),
                      shown + std::string(api_key_mask))
                << relay << " " << key;
        }
    }
}

}  // namespace
}  // namespace varnex
