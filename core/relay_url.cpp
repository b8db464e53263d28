#include "core/relay_url.hpp"

#include <boost/url/decode_view.hpp>
#include <boost/url/parse.hpp>

#include <cctype>
#include <cstddef>

namespace varnex {

std::string compose_relay_url(std::string_view relay_url,
                              const std::optional<std::string>& api_key) {
    if (!api_key) {
        return std::string(relay_url);
    }
    const std::size_t fragment = relay_url.find('#');
    const std::string_view before_fragment = relay_url.substr(0, fragment);
    std::string url(before_fragment);
    url += before_fragment.find('?') == std::string_view::npos ? "?api_key=" : "&api_key=";
    for (const char c : *api_key) {
        if (c == '#') {
            url += "%23";
        } else {
            url.push_back(c);
        }
    }
    if (fragment != std::string_view::npos) {
        url += relay_url.substr(fragment);
    }
    return url;
}

namespace {

constexpr std::string_view api_key_name = "api_key";

// Whether `c` may be part of a parameter's name, so that "my_api_key=" is not
// taken for "api_key=".
bool name_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-' || c == '.' ||
           c == '~' || c == '%';
}

// Where the first api_key value starts in `url`: the earliest of the text after
// the first "api_key=" that starts a name and the value of the first query
// parameter whose decoded name is api_key.
std::optional<std::size_t> first_api_key_value(std::string_view url) {
    std::optional<std::size_t> first;
    constexpr std::string_view marker = "api_key=";
    for (auto at = url.find(marker); at != std::string_view::npos; at = url.find(marker, at + 1)) {
        if (at == 0 || !name_char(url[at - 1])) {
            first = at + marker.size();
            break;
        }
    }
    if (const auto parsed = boost::urls::parse_uri_reference(url)) {
        for (const auto& param : parsed->encoded_params()) {
            if (param.has_value && *param.key == api_key_name) {
                // The encoded value points into the parsed buffer, which is `url`.
                const auto at = static_cast<std::size_t>(param.value.data() - url.data());
                if (!first || at < *first) {
                    first = at;
                }
                break;
            }
        }
    }
    return first;
}

}  // namespace

std::string mask_api_key(std::string_view url) {
    const auto first = first_api_key_value(url);
    if (!first) {
        return std::string(url);
    }
    std::string out(url.substr(0, *first));
    out.append(api_key_mask);
    return out;
}

}  // namespace varnex
