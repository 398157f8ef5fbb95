// SPDX-License-Identifier: MIT
#pragma once

#include "text/message_table.h"

#include <QString>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zivu {

// What a console's file system stores: names of 1..42 bytes of printable ASCII without
// these characters, and no two names of one folder equal when case is ignored.
constexpr std::size_t kConsoleNameMax = 42;
constexpr char kConsoleForbidden[] = "\"*+,/:;<=>?\\|";

enum class NameProblem {
    Unsafe,       // not usable as one path component anywhere
    TooLong,      // console only
    BadCharacter, // console only
    CaseEqual,    // console only: `other` names the first of the pair
};

struct NameFinding {
    std::string path; // stored bytes, "/"-joined
    NameProblem problem = NameProblem::Unsafe;
    std::string other;
};

// Every name problem of one image, counted; only the first few are kept, so a hostile
// image with a million bad names costs no more than a good one.
struct NameFindings {
    static constexpr std::size_t kKept = 100;

    std::int64_t unsafeCount = 0;
    std::int64_t consoleCount = 0;
    std::vector<NameFinding> unsafe;
    std::vector<NameFinding> console;

    void add(NameFinding f);
    bool any(bool consoleRules) const { return unsafeCount > 0 || (consoleRules && consoleCount > 0); }
};

// The names of one folder met so far, to tell twins. Names sit one after another in one
// buffer, so a folder of thousands of names costs a few allocations, not one per name.
// While they come in ascending order (as a well-made table's walk yields them), no two can
// be equal and the last one is all that is compared; an index is built only once the order
// breaks.
class FolderNames {
public:
    enum class Seen {
        New,      // added
        Twin,     // the same bytes are there already
        CaseTwin, // a name equal when case is ignored is there (*first says which)
    };
    Seen add(const std::string& name, std::string* first);

private:
    struct Slot {
        std::uint32_t hash = 0;
        std::uint32_t at = 0; // 0: free; else 1 + where the name's length byte is in bytes_
    };
    void grow();
    void insert(std::uint32_t hash, std::uint32_t at);

    std::string bytes_;       // each name as a length byte and its bytes
    std::vector<Slot> slots_; // empty while the names still ascend
    std::size_t count_ = 0;
    std::uint32_t lastAt_ = 0; // 1 + where the last name is, while they ascend
};

// A stored name that can be used as one path component, here and on the console.
bool isSafeEntryName(const std::string& name);
// The console's own rule for a name that is safe; nullopt when it may be stored.
std::optional<NameProblem> consoleNameProblem(const std::string& name);
// Both in one pass: Unsafe first, else the console's problem, else nullopt.
std::optional<NameProblem> nameProblem(const std::string& name);
// The key under which the console's file system compares names (ASCII letters folded).
std::string consoleFoldedName(const std::string& name);

// "path (reason)", the path escaped for display.
QString findingText(const NameFinding& f, const MessageTable& messages);

// Why a run may not start on these findings (the first few paths and how many there
// are); nullopt when none applies.
std::optional<QString> runRefusal(const NameFindings& findings, bool consoleRules, const MessageTable& messages);

// The console's game folder name: empty or unsafe always refused, the console's rules
// when consoleRules is set.
std::optional<QString> gameFolderProblem(const std::string& name, bool consoleRules, const MessageTable& messages);

} // namespace zivu
