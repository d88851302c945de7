// Which AI server a communication thread picks: candidates after failures, and the pinned slot.

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "device_agent/server_choice.h"

using nx::vms_server_plugins::analytics::stub::candidateServers;
using nx::vms_server_plugins::analytics::stub::pinnedServerIndex;

namespace {

struct CandidateCase
{
    std::set<int> usable;
    std::set<int> exclusion;
    std::set<int> candidates;
    std::set<int> exclusionAfter;
};

class Candidates: public ::testing::TestWithParam<CandidateCase> {};

struct PinCase
{
    std::string selection;
    int index;
};

class Pinning: public ::testing::TestWithParam<PinCase> {};

} // namespace

TEST_P(Candidates, UsableMinusExcludedClearedWhenNoneIsLeft)
{
    const CandidateCase& c = GetParam();
    std::set<int> exclusion = c.exclusion;
    EXPECT_EQ(candidateServers(c.usable, exclusion), c.candidates);
    EXPECT_EQ(exclusion, c.exclusionAfter);
}

INSTANTIATE_TEST_SUITE_P(Table, Candidates, ::testing::Values(
    CandidateCase{{0, 2}, {}, {0, 2}, {}},
    CandidateCase{{0, 2}, {0}, {2}, {0}},
    CandidateCase{{0, 2}, {0, 2}, {0, 2}, {}},
    // An excluded slot that is no longer usable still keeps the set from being cleared.
    CandidateCase{{0}, {0, 3}, {0}, {}},
    CandidateCase{{0, 1}, {3}, {0, 1}, {3}},
    CandidateCase{{}, {1}, {}, {}},
    CandidateCase{{}, {}, {}, {}}));

TEST_P(Pinning, TheEighthCharacterNamesTheSlot)
{
    EXPECT_EQ(pinnedServerIndex(GetParam().selection), GetParam().index) << GetParam().selection;
}

INSTANTIATE_TEST_SUITE_P(Table, Pinning, ::testing::Values(
    PinCase{"Server 1", 0},
    PinCase{"Server 2", 1},
    PinCase{"Server 4", 3},
    PinCase{"Server 5", -1},
    PinCase{"Server 0", -1},
    PinCase{"Auto", -1},
    PinCase{"", -1},
    PinCase{"Server ", -1},
    PinCase{"\"Server 2\"", -1}, //< quoted: the eighth character is a blank
    PinCase{"Anythin3 and more", 2}));
