// Where the sections and keys of patches.ini stand, for messages only: what
// a key says is always read through the program's own profile reader. The
// layout rules are that reader's (see platform/profile_reader.h).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvex_pack {

class IniIndex {
public:
    static IniIndex Parse(std::string_view bytes);

    struct Key {
        std::string name;
        int line = 0;
    };
    struct Section {
        std::string name;
        int line = 0;
        std::vector<Key> keys;
    };

    // Every section header in file order, repeated names included.
    const std::vector<Section>& sections() const { return sections_; }
    // The section the reader uses (the first of that name); none when absent.
    const Section* Find(std::string_view section) const;
    // Line of a key in that section, 0 when absent; the first one counts.
    int KeyLine(std::string_view section, std::string_view key) const;
    int SectionLine(std::string_view section) const;

private:
    std::vector<Section> sections_;
};

}  // namespace orvex_pack
