// Text helpers of orvex-pack.
#pragma once

#include <string>
#include <string_view>

namespace orvex_pack {

// A text from its parts in one allocation: findings and paths are made in loops.
template <typename... Parts>
std::string Cat(const Parts&... parts) {
    std::string text;
    text.reserve((std::string_view(parts).size() + ...));
    (text.append(std::string_view(parts)), ...);
    return text;
}

}  // namespace orvex_pack
