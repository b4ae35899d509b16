// Name-value pairs and lists: layout of guarded blocks, the making and
// reading routines, their failures, and their one-allocation rule.
#include "fault_alloc.h"
#include "test_util.h"
#include "zqscsi/zqscsi.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Strings = std::vector<std::string>;

// The strings of a list, checked for the layout every list must have: n
// slots, a null slot, then the strings back to back in slot order.
Strings list_strings(char **list) {
    Strings out;
    size_t n = 0;
    while (list[n])
        ++n;
    const char *next = reinterpret_cast<const char *>(list + n + 1);
    for (size_t k = 0; k < n; ++k) {
        EXPECT_EQ(list[k], next) << "string " << k << " is not where the layout puts it";
        out.emplace_back(list[k]);
        next = list[k] + std::strlen(list[k]) + 1;
    }
    return out;
}

std::string pair_text(char *pair) {
    std::string s = pair;
    nv_free(pair);
    return s;
}

Strings take_list(char **list) {
    Strings s = list_strings(list);
    nv_free(list);
    return s;
}

const void *const kUntouched = reinterpret_cast<const void *>(uintptr_t{0x5a5a5a50});

// ---- guarded blocks ------------------------------------------------------

TEST(NvBlock, MarkerSitsDirectlyBeforeAnAlignedPayload) {
    for (int size : {0, 1, 7, 100}) {
        char *p = static_cast<char *>(nv_alloc(size));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(std::memcmp(p - 4, "!^#@", 4), 0);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignof(std::max_align_t), 0u);
        std::memset(p, 'x', static_cast<size_t>(size)); // the whole payload is usable
        nv_free(p);
    }
}

TEST(NvBlock, NegativeSizeIsRefusedWithoutAllocating) {
    zqt::HeapProbe probe;
    void *p = nv_alloc(-1);
    long seen = zqt::allocs_seen();
    EXPECT_EQ(probe.leaked(), 0);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(seen, 0);
}

TEST(NvBlock, ExhaustedHeapGivesNull) {
    zqt::HeapProbe probe(1);
    void *p = nv_alloc(16);
    EXPECT_EQ(probe.leaked(), 0);
    EXPECT_TRUE(probe.failure_met());
    EXPECT_EQ(p, nullptr);
}

TEST(NvBlock, FreeReleasesTheWholeBlock) {
    zqt::HeapProbe probe;
    nv_free(nv_alloc(32));
    nv_free(nullptr);
    EXPECT_EQ(probe.leaked(), 0);
}

// The block that holds the watched payload, as free is about to release
// it: whether the marker before the payload still stood then.
const char *g_watched = nullptr;
int g_marker_at_free = -1; // -1: the block was not released

void note_marker(void *block) {
    const char *b = static_cast<const char *>(block);
    if (g_watched && b < g_watched && g_watched - b <= 64)
        g_marker_at_free = std::memcmp(g_watched - NV_GUARD_LEN, NV_GUARD, NV_GUARD_LEN) == 0;
}

// nv_free wipes the marker before it releases the block, so that a second
// nv_free of the same address finds none and does nothing.
TEST(NvBlock, FreeWipesTheMarkerBeforeReleasing) {
    const struct {
        const char *what;
        void *(*make)();
    } rows[] = {
        {"block", [] { return nv_alloc(32); }},
        {"pair",
         []() -> void * {
             char *pair = nullptr;
             return nv_set_value(&pair, "KEY", "value") == 0 ? pair : nullptr;
         }},
        {"list",
         []() -> void * {
             char **list = nullptr;
             return nv_create_list(&list, "A=1", "B=2", nullptr) == 2 ? list : nullptr;
         }},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        void *payload = row.make();
        ASSERT_NE(payload, nullptr);
        ASSERT_EQ(std::memcmp(static_cast<char *>(payload) - NV_GUARD_LEN, NV_GUARD, NV_GUARD_LEN),
                  0);
        g_watched = static_cast<const char *>(payload);
        g_marker_at_free = -1;
        zqt::on_free(note_marker);
        nv_free(payload);
        zqt::on_free(nullptr);
        g_watched = nullptr;
        EXPECT_EQ(g_marker_at_free, 0) << "-1: not released; 1: released with its marker";
    }
}

TEST(NvBlock, FreeWithoutMarkerNeitherReleasesNorWrites) {
    // Bytes before the address that are not the marker, or only part of it.
    for (const char *before : {"abcd", "!^#x", "x^#@", "\0\0\0\0"}) {
        alignas(16) unsigned char buf[32];
        std::memset(buf, 0x77, sizeof buf);
        std::memcpy(buf + 12, before, 4);
        unsigned char copy[32];
        std::memcpy(copy, buf, sizeof buf);
        zqt::HeapProbe probe;
        nv_free(buf + 16);
        EXPECT_EQ(probe.leaked(), 0);
        EXPECT_EQ(std::memcmp(buf, copy, sizeof buf), 0) << before;
    }
}

TEST(NvBlock, FreeOfAStringInsideAListDoesNothing) {
    char **list = nullptr;
    ASSERT_EQ(nv_create_list(&list, "!^#@", "!^#@", "abc", nullptr), 3);
    for (int k = 0; k < 3; ++k)
        nv_free(list[k]);
    // Still whole: nothing was released or wiped.
    EXPECT_EQ(take_list(list), (Strings{"!^#@", "!^#@", "abc"}));
}

// ---- nv_set_value --------------------------------------------------------

TEST(NvSetValue, Pairs) {
    struct Case {
        const char *name, *value, *pair;
    } cases[] = {
        {"A", "x", "A=x"},
        {" \t\nA B \t", " v  w ", "A B \t= v  w "}, // only leading white space of the name goes
        {"A", "", "A="},
        {"A", "x=y,z", "A=x=y,z"},
        {"=", "x", "==x"},
    };
    for (const Case &c : cases) {
        char *pair = nullptr;
        ASSERT_EQ(nv_set_value(&pair, c.name, c.value), 0) << c.name;
        EXPECT_EQ(pair_text(pair), c.pair);
    }
}

TEST(NvSetValue, BlankNameIsRefused) {
    for (const char *name : {"", " ", " \t\n\v\f\r"}) {
        char *pair = const_cast<char *>(static_cast<const char *>(kUntouched));
        zqt::HeapProbe probe;
        int rc = nv_set_value(&pair, name, "x");
        long seen = zqt::allocs_seen();
        EXPECT_EQ(probe.leaked(), 0);
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(seen, 0);
        EXPECT_EQ(pair, kUntouched);
    }
}

// ---- nv_set_mult_value ---------------------------------------------------

TEST(NvSetMultValue, Pairs) {
    char *p = nullptr;
    ASSERT_EQ(nv_set_mult_value(&p, "NAME", "x", "y", "z", nullptr), 0);
    EXPECT_EQ(pair_text(p), "NAME=x,y,z");
    ASSERT_EQ(nv_set_mult_value(&p, "  NAME ", nullptr), 0);
    EXPECT_EQ(pair_text(p), "NAME =");
    ASSERT_EQ(nv_set_mult_value(&p, "N", " a b ", nullptr), 0);
    EXPECT_EQ(pair_text(p), "N= a b ");
    // Every value has a field of its own, empty ones too.
    ASSERT_EQ(nv_set_mult_value(&p, "N", "x", "", "y", nullptr), 0);
    EXPECT_EQ(pair_text(p), "N=x,,y");
    ASSERT_EQ(nv_set_mult_value(&p, "N", "", "x", nullptr), 0);
    EXPECT_EQ(pair_text(p), "N=,x");
    ASSERT_EQ(nv_set_mult_value(&p, "N", "x", "", nullptr), 0);
    EXPECT_EQ(pair_text(p), "N=x,");
}

TEST(NvSetMultValue, BlankNameIsRefused) {
    char *pair = const_cast<char *>(static_cast<const char *>(kUntouched));
    EXPECT_EQ(nv_set_mult_value(&pair, "  ", "x", nullptr), -1);
    EXPECT_EQ(nv_set_mult_value(&pair, "", nullptr), -1);
    EXPECT_EQ(pair, kUntouched);
}

TEST(NvSetMultValue, ValuesReadBackAsWritten) {
    struct Case {
        Strings values;
    } cases[] = {{{"x", "", "y"}}, {{"", "x"}}, {{"x", ""}}, {{"", ""}}, {{"a", "b", "c"}}};
    for (const Case &c : cases) {
        char *pair = nullptr;
        int rc =
            c.values.size() == 2
                ? nv_set_mult_value(&pair, "N", c.values[0].c_str(), c.values[1].c_str(), nullptr)
                : nv_set_mult_value(&pair, "N", c.values[0].c_str(), c.values[1].c_str(),
                                    c.values[2].c_str(), nullptr);
        ASSERT_EQ(rc, 0);
        char **values = nullptr;
        EXPECT_EQ(nv_get_value(pair, &values), static_cast<int>(c.values.size())) << pair;
        EXPECT_EQ(take_list(values), c.values);
        nv_free(pair);
    }
}

// ---- nv_append_value -----------------------------------------------------

TEST(NvAppendValue, Pairs) {
    char *p = nullptr;
    ASSERT_EQ(nv_append_value(&p, "A=a", "x", "y", nullptr), 0);
    EXPECT_EQ(pair_text(p), "A=a,x,y");
    ASSERT_EQ(nv_append_value(&p, "A=", "x", "y", nullptr), 0);
    EXPECT_EQ(pair_text(p), "A=x,y");
    // A blank old value keeps its white space; the first value follows it.
    ASSERT_EQ(nv_append_value(&p, "A= \t", "x", "y", nullptr), 0);
    EXPECT_EQ(pair_text(p), "A= \tx,y");
    ASSERT_EQ(nv_append_value(&p, " \t A = a ", nullptr), 0);
    EXPECT_EQ(pair_text(p), "A = a ");
    ASSERT_EQ(nv_append_value(&p, "A=p=q", "r", nullptr), 0);
    EXPECT_EQ(pair_text(p), "A=p=q,r");
    // Empty values keep a field of their own.
    ASSERT_EQ(nv_append_value(&p, "A=a", "", nullptr), 0);
    EXPECT_EQ(pair_text(p), "A=a,");
    ASSERT_EQ(nv_append_value(&p, "A=", "", "y", nullptr), 0);
    EXPECT_EQ(pair_text(p), "A=,y");
}

TEST(NvAppendValue, OldPairIsLeftAlone) {
    char *old = nullptr;
    ASSERT_EQ(nv_set_value(&old, "A", "a"), 0);
    char *p = nullptr;
    ASSERT_EQ(nv_append_value(&p, old, "b", nullptr), 0);
    EXPECT_NE(p, old);
    EXPECT_STREQ(old, "A=a");
    EXPECT_EQ(pair_text(p), "A=a,b");
    nv_free(old);
}

// ---- reading a pair back -------------------------------------------------

// Strings that are not pairs: every reading routine refuses them.
const char *const kNotPairs[] = {"", "abc", "  \t", "=x", "  =x", " \t\n=", "="};

TEST(NvReadPair, NotAPairIsRefused) {
    for (const char *s : kNotPairs) {
        void *out = const_cast<void *>(kUntouched);
        zqt::HeapProbe probe;
        int name_rc = nv_get_name(s, reinterpret_cast<char **>(&out));
        int value_rc = nv_get_value(s, reinterpret_cast<char ***>(&out));
        int append_rc = nv_append_value(reinterpret_cast<char **>(&out), s, "x", nullptr);
        long seen = zqt::allocs_seen();
        EXPECT_EQ(probe.leaked(), 0);
        EXPECT_EQ(name_rc, -1) << '"' << s << '"';
        EXPECT_EQ(value_rc, -1) << '"' << s << '"';
        EXPECT_EQ(append_rc, -1) << '"' << s << '"';
        EXPECT_EQ(seen, 0);
        EXPECT_EQ(out, kUntouched);
    }
}

TEST(NvGetName, NameIsTrimmed) {
    struct Case {
        const char *pair, *name;
    } cases[] = {
        {"A=x", "A"}, {" \tA B \t= x", "A B"}, {"A=p=q", "A"}, {"A \n=", "A"}, {"a,b=c", "a,b"},
    };
    for (const Case &c : cases) {
        char *name = nullptr;
        ASSERT_EQ(nv_get_name(c.pair, &name), 0) << c.pair;
        EXPECT_EQ(pair_text(name), c.name);
    }
}

TEST(NvGetName, PairMadeWithPaddedNameReadsBackTrimmed) {
    char *pair = nullptr;
    ASSERT_EQ(nv_set_value(&pair, "  KEY  ", "v"), 0);
    char *name = nullptr;
    ASSERT_EQ(nv_get_name(pair, &name), 0);
    EXPECT_EQ(pair_text(name), "KEY");
    nv_free(pair);
}

TEST(NvGetValue, Values) {
    struct Case {
        const char *pair;
        Strings values;
    } cases[] = {
        {"A=x", {"x"}},
        {"A=", {""}},
        {"A= \t ", {""}},
        {"A=a,,b", {"a", "", "b"}},
        {"x=p=q,r", {"p=q", "r"}},
        {"A=,", {"", ""}},
        {"A= a b , c ,\td\t", {"a b", "c", "d"}},
        {"  A = , ,", {"", "", ""}},
    };
    for (const Case &c : cases) {
        char **values = nullptr;
        EXPECT_EQ(nv_get_value(c.pair, &values), static_cast<int>(c.values.size())) << c.pair;
        EXPECT_EQ(take_list(values), c.values) << c.pair;
    }
}

// ---- lists ---------------------------------------------------------------

TEST(NvCreateList, CopiesTheStrings) {
    std::string a = "CAB_SERIAL_NO=APM0001", b = "", c = "LUN_OWNER=Y";
    char **list = nullptr;
    ASSERT_EQ(nv_create_list(&list, a.c_str(), b.c_str(), c.c_str(), nullptr), 3);
    EXPECT_NE(list[0], a.c_str());
    a[0] = 'X'; // the caller's strings stay the caller's
    EXPECT_EQ(take_list(list), (Strings{"CAB_SERIAL_NO=APM0001", "", "LUN_OWNER=Y"}));

    ASSERT_EQ(nv_create_list(&list, "", nullptr), 1);
    EXPECT_EQ(take_list(list), (Strings{""}));
}

TEST(NvCreateList, NoStringsIsRefused) {
    char **list = const_cast<char **>(static_cast<const char *const *>(kUntouched));
    zqt::HeapProbe probe;
    int rc = nv_create_list(&list, nullptr);
    long seen = zqt::allocs_seen();
    EXPECT_EQ(probe.leaked(), 0);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(seen, 0);
    EXPECT_EQ(static_cast<const void *>(list), kUntouched);
}

TEST(NvAppendList, JoinsOldAndNew) {
    char **old = nullptr;
    ASSERT_EQ(nv_create_list(&old, "A=1", "B=2", nullptr), 2);
    char **list = nullptr;
    ASSERT_EQ(nv_append_list(&list, old, "C=3", "", nullptr), 4);
    EXPECT_EQ(take_list(list), (Strings{"A=1", "B=2", "C=3", ""}));
    ASSERT_EQ(nv_append_list(&list, old, nullptr), 2);
    EXPECT_EQ(take_list(list), (Strings{"A=1", "B=2"}));
    EXPECT_EQ(take_list(old), (Strings{"A=1", "B=2"})); // unchanged
}

TEST(NvAppendList, EmptyListWithNothingAddedIsAnEmptyList) {
    char **empty = nullptr;
    char *no_strings[] = {nullptr};
    ASSERT_EQ(nv_append_list(&empty, no_strings, nullptr), 0);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty[0], nullptr);

    char **list = nullptr;
    ASSERT_EQ(nv_append_list(&list, empty, "x", nullptr), 1);
    EXPECT_EQ(take_list(list), (Strings{"x"}));
    nv_free(empty);
}

// ---- one allocation, and a failed one -----------------------------------

struct Making {
    const char *name;
    int (*make)(void **out);
};

void PrintTo(const Making &m, std::ostream *os) {
    *os << m.name;
}

char **g_old_list; // made ahead of each window, for nv_append_list

const Making kMaking[] = {
    {"nv_set_value",
     [](void **o) { return nv_set_value(reinterpret_cast<char **>(o), " NAME ", "value"); }},
    {"nv_set_mult_value",
     [](void **o) {
         return nv_set_mult_value(reinterpret_cast<char **>(o), "N", "a", "", "ccc", nullptr);
     }},
    {"nv_append_value",
     [](void **o) {
         return nv_append_value(reinterpret_cast<char **>(o), " A=a", "b", "c", nullptr);
     }},
    {"nv_get_name", [](void **o) { return nv_get_name(" A B =x", reinterpret_cast<char **>(o)); }},
    {"nv_get_value",
     [](void **o) { return nv_get_value("A= p , q,,r ", reinterpret_cast<char ***>(o)); }},
    {"nv_create_list",
     [](void **o) { return nv_create_list(reinterpret_cast<char ***>(o), "a", "bb", nullptr); }},
    {"nv_append_list",
     [](void **o) {
         return nv_append_list(reinterpret_cast<char ***>(o), g_old_list, "c", nullptr);
     }},
};

class NvAllocation : public ::testing::TestWithParam<Making> {
  protected:
    void SetUp() override { ASSERT_EQ(nv_create_list(&g_old_list, "A=1", "B=2", nullptr), 2); }
    void TearDown() override { nv_free(g_old_list); }
};

TEST_P(NvAllocation, MakesExactlyOneBlock) {
    void *out = nullptr;
    zqt::HeapProbe probe;
    int rc = GetParam().make(&out);
    long seen = zqt::allocs_seen();
    nv_free(out);
    EXPECT_EQ(probe.leaked(), 0);
    EXPECT_GE(rc, 0);
    EXPECT_EQ(seen, 1);
}

TEST_P(NvAllocation, FailedAllocationLeavesNothing) {
    void *out = const_cast<void *>(kUntouched);
    zqt::HeapProbe probe(1);
    int rc = GetParam().make(&out);
    EXPECT_EQ(probe.leaked(), 0);
    EXPECT_TRUE(probe.failure_met());
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(out, kUntouched);
}

INSTANTIATE_TEST_SUITE_P(Each, NvAllocation, ::testing::ValuesIn(kMaking),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- totals that do not fit an int --------------------------------------

TEST(NvSizeLimit, TotalsBeyondIntAreRefusedWithoutAllocating) {
    // Sixteen copies of a 128 MiB string make 2 GiB plus terminators.
    const std::string big(size_t{1} << 27, 'v');
    const char *s = big.c_str();
    char *old_list_strings[] = {nullptr};
    void *out = const_cast<void *>(kUntouched);
    zqt::HeapProbe probe;
    int mult = nv_set_mult_value(reinterpret_cast<char **>(&out), "N", s, s, s, s, s, s, s, s, s, s,
                                 s, s, s, s, s, s, nullptr);
    int append = nv_append_value(reinterpret_cast<char **>(&out), "N=", s, s, s, s, s, s, s, s, s,
                                 s, s, s, s, s, s, s, nullptr);
    int create = nv_create_list(reinterpret_cast<char ***>(&out), s, s, s, s, s, s, s, s, s, s, s,
                                s, s, s, s, s, nullptr);
    int append_list = nv_append_list(reinterpret_cast<char ***>(&out), old_list_strings, s, s, s, s,
                                     s, s, s, s, s, s, s, s, s, s, s, s, nullptr);
    long seen = zqt::allocs_seen();
    EXPECT_EQ(probe.leaked(), 0);
    EXPECT_EQ(mult, -1);
    EXPECT_EQ(append, -1);
    EXPECT_EQ(create, -1);
    EXPECT_EQ(append_list, -1);
    EXPECT_EQ(seen, 0);
    EXPECT_EQ(out, kUntouched);
}

TEST(NvSizeLimit, LargeTotalsBelowTheLimitStillWork) {
    const std::string big(size_t{1} << 20, 'v');
    char **list = nullptr;
    ASSERT_EQ(nv_create_list(&list, big.c_str(), big.c_str(), nullptr), 2);
    Strings got = take_list(list);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1], big);
}

// ---- nv_print ------------------------------------------------------------

TEST(NvPrint, HeadingThenOneLinePerString) {
    zqt::ScopedEnv env(ZQ_DEBUG_FILE_ENV, nullptr);
    char **list = nullptr;
    ASSERT_EQ(nv_create_list(&list, "A=1", "B=%s%n", "", nullptr), 3);
    zqt::CaptureFd err(2);
    nv_print(list);
    EXPECT_EQ(err.text(), "Printing Name-Value Pair\nA=1\nB=%s%n\n\n");
    nv_free(list);
}

TEST(NvPrint, EmptyListPrintsOnlyTheHeading) {
    zqt::ScopedEnv env(ZQ_DEBUG_FILE_ENV, nullptr);
    char *empty[] = {nullptr};
    zqt::CaptureFd err(2);
    nv_print(empty);
    EXPECT_EQ(err.text(), "Printing Name-Value Pair\n");
}

TEST(NvPrint, FollowsTheDebugFile) {
    zqt::TempDir dir;
    std::string path = dir.file("msgs");
    zqt::ScopedEnv env(ZQ_DEBUG_FILE_ENV, path.c_str());
    char *list[] = {const_cast<char *>("K=v"), nullptr};
    zqt::CaptureFd err(2);
    nv_print(list);
    EXPECT_EQ(err.text(), "");
    EXPECT_EQ(zqt::read_file(path), "Printing Name-Value Pair\nK=v\n");
}

} // namespace
