// The signed-link vectors of tests/vectors/signed-links.tsv, read for the
// tests that hold the filter, the tool and the documented generators to
// them. The file is the reference: its links were made apart from all of
// those.
#pragma once

#include <cstdint>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace qelmor::testing {

inline constexpr const char* kLinkVectorHeader = "name\tkey\texpires\tscope\tclient\tlink";

struct LinkVector {
    std::string name, key;
    int64_t expires = 0;
    std::string scope, client, link;
};

struct LinkVectorFile {
    std::vector<LinkVector> rows;
    std::vector<std::string> faults;  // what makes the file unfit, one per fault
};

// The rows of the file at `path`, and what is wrong with it: a missing
// file or header, a line without exactly six tab-separated columns, an
// expiry that is not 1 to 12 digits, a repeated or empty name.
inline LinkVectorFile ReadLinkVectors(const std::string& path) {
    LinkVectorFile file;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        file.faults.push_back("cannot read " + path);
        return file;
    }
    std::string line;
    if (!std::getline(in, line) || line != kLinkVectorHeader) {
        file.faults.push_back("the first line is not the header \"" +
                              std::string(kLinkVectorHeader) + "\"");
    }
    std::set<std::string> names;
    for (size_t number = 2; std::getline(in, line); ++number) {
        const std::string where = "line " + std::to_string(number);
        std::vector<std::string> columns(1);
        for (const char c : line) {
            if (c == '\t') {
                columns.emplace_back();
            } else {
                columns.back() += c;
            }
        }
        if (columns.size() != 6) {
            file.faults.push_back(where + ": " + std::to_string(columns.size()) +
                                  " columns, not 6");
            continue;
        }
        LinkVector row{columns[0], columns[1], 0, columns[3], columns[4], columns[5]};
        const std::string& expires = columns[2];
        if (expires.empty() || expires.size() > 12 || expires[0] == '0' ||
            expires.find_first_not_of("0123456789") != std::string::npos) {
            file.faults.push_back(where + ": the expiry \"" + expires + "\" is not 1 to 12 digits");
            continue;
        }
        row.expires = std::stoll(expires);
        if (row.name.empty() || !names.insert(row.name).second) {
            file.faults.push_back(where + ": the name \"" + row.name + "\" is empty or repeated");
        }
        file.rows.push_back(std::move(row));
    }
    if (file.rows.empty()) file.faults.push_back("no rows");
    return file;
}

}  // namespace qelmor::testing
