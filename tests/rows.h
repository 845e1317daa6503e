// What the tables of rows share: how GoogleTest prints and names a case, by its `name`, and
// how a row expects a program at a terminal to end.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "process.h"

namespace rows {

// A case is printed as its name, which says what the row is about. GoogleTest's printer
// takes it (its own catch-all PrintTo template would make a second one ambiguous), and
// finds it for a table's case through a `using rows::operator<<;` in the case's namespace.
template <typename Case> auto operator<<(std::ostream& os, const Case& c) -> decltype(os << c.name)
{
    return os << c.name;
}

// The name generator of every table: each row is named by its case's name.
struct ByName {
    template <typename Case> std::string operator()(const testing::TestParamInfo<Case>& info) const
    {
        return info.param.name;
    }
};

// The program ends as `ended` says, testing::ExitedWithCode(code) or
// testing::KilledBySignal(sig); if it is still running at the deadline, the failure says
// `still`.
inline void expect_exit(process::TerminalRun& run, const std::function<bool(int)>& ended,
                        std::string_view still)
{
    const std::optional<int> status = run.wait_for_exit();
    // FAIL() returns where it stands, which the optional-access check sees; ASSERT_TRUE's
    // expansion hides that.
    if (!status) FAIL() << still;
    EXPECT_TRUE(ended(*status)) << "it " << run.ending(*status);
}

}  // namespace rows
