// The name-value routines as the number and the size of their strings
// grow.  Each should stay linear in what it copies (the fitted complexity
// and the per-string or per-byte rates show it) and make one allocation
// per call (the "allocs" counter).
#include "alloc_count.h"
#include "zqscsi/zqscsi.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using benchmark::Counter;

const char kName[] = "LUN_SERIAL_NO";

void finish(benchmark::State &st, long allocs_before, double items_per_call) {
    double a = zqb::allocations_per(allocs_before, static_cast<long>(st.iterations()));
    if (a >= 0)
        st.counters["allocs"] = a;
    st.SetItemsProcessed(static_cast<long>(st.iterations() * items_per_call));
}

// "NAME=v,v,...,v" with n values of len bytes each.
std::string pair_of(std::size_t n, std::size_t len) {
    std::string p = std::string(kName) + "=";
    for (std::size_t k = 0; k < n; ++k) {
        if (k)
            p += ',';
        p += std::string(len, static_cast<char>('a' + k % 26));
    }
    return p;
}

// One made block, released with nv_free when the holder goes.
struct NvBlock {
    void *p = nullptr;
    ~NvBlock() { nv_free(p); }
};

void BM_nv_alloc_free(benchmark::State &st) {
    int size = static_cast<int>(st.range(0));
    long before = zqb::allocations();
    for (auto _ : st) {
        void *p = nv_alloc(size);
        benchmark::DoNotOptimize(p);
        nv_free(p);
    }
    finish(st, before, 1);
}
BENCHMARK(BM_nv_alloc_free)->Arg(16)->Arg(4096);

// The value grows: one copy of name and value.
void BM_nv_set_value(benchmark::State &st) {
    std::string value(static_cast<std::size_t>(st.range(0)), 'v');
    long before = zqb::allocations();
    for (auto _ : st) {
        char *pair = nullptr;
        if (nv_set_value(&pair, kName, value.c_str()) != 0) {
            st.SkipWithError("nv_set_value failed");
            break;
        }
        benchmark::DoNotOptimize(pair);
        nv_free(pair);
    }
    finish(st, before, 1);
    st.SetBytesProcessed(static_cast<long>(st.iterations() * (value.size() + sizeof kName)));
    st.SetComplexityN(st.range(0));
}
BENCHMARK(BM_nv_set_value)->RangeMultiplier(8)->Range(8, 32768)->Complexity(benchmark::oN);

// A variable argument list's length is fixed where it is written, so the
// number of strings is a template argument: N strings from v, then null.
template <std::size_t... I>
int set_mult(char **out, const char *const *v, std::index_sequence<I...>) {
    return nv_set_mult_value(out, kName, v[I]..., static_cast<char *>(nullptr));
}
template <std::size_t... I>
int create_list(char ***out, const char *const *v, std::index_sequence<I...>) {
    return nv_create_list(out, v[I]..., static_cast<char *>(nullptr));
}

std::vector<std::string> strings(std::size_t n, std::size_t len) {
    std::vector<std::string> s;
    for (std::size_t k = 0; k < n; ++k)
        s.emplace_back(len, static_cast<char>('a' + k % 26));
    return s;
}

std::vector<const char *> pointers(const std::vector<std::string> &s) {
    std::vector<const char *> p;
    for (const auto &x : s)
        p.push_back(x.c_str());
    return p;
}

// Time per string, shown beside the time per call.
void per_string(benchmark::State &st, double n) {
    st.counters["t_per_string"] = Counter(n, Counter::kIsIterationInvariantRate | Counter::kInvert);
}

// The number of values grows (16 bytes each).
template <std::size_t N> void BM_nv_set_mult_value_count(benchmark::State &st) {
    auto s = strings(N, 16);
    auto v = pointers(s);
    long before = zqb::allocations();
    for (auto _ : st) {
        char *pair = nullptr;
        if (set_mult(&pair, v.data(), std::make_index_sequence<N>()) != 0) {
            st.SkipWithError("nv_set_mult_value failed");
            break;
        }
        benchmark::DoNotOptimize(pair);
        nv_free(pair);
    }
    finish(st, before, N);
    per_string(st, N);
}
BENCHMARK_TEMPLATE(BM_nv_set_mult_value_count, 1);
BENCHMARK_TEMPLATE(BM_nv_set_mult_value_count, 8);
BENCHMARK_TEMPLATE(BM_nv_set_mult_value_count, 64);
BENCHMARK_TEMPLATE(BM_nv_set_mult_value_count, 512);

// Six values (an attribute list's worth) whose length grows.
void BM_nv_set_mult_value_size(benchmark::State &st) {
    auto s = strings(6, static_cast<std::size_t>(st.range(0)));
    auto v = pointers(s);
    long before = zqb::allocations();
    for (auto _ : st) {
        char *pair = nullptr;
        if (set_mult(&pair, v.data(), std::make_index_sequence<6>()) != 0) {
            st.SkipWithError("nv_set_mult_value failed");
            break;
        }
        benchmark::DoNotOptimize(pair);
        nv_free(pair);
    }
    finish(st, before, 1);
    st.SetBytesProcessed(static_cast<long>(st.iterations() * 6 * st.range(0)));
    st.SetComplexityN(st.range(0));
}
BENCHMARK(BM_nv_set_mult_value_size)
    ->RangeMultiplier(8)
    ->Range(8, 32768)
    ->Complexity(benchmark::oN);

// The existing pair grows (n values of 8 bytes); one value is added.
void BM_nv_append_value(benchmark::State &st) {
    std::string old = pair_of(static_cast<std::size_t>(st.range(0)), 8);
    long before = zqb::allocations();
    for (auto _ : st) {
        char *pair = nullptr;
        if (nv_append_value(&pair, old.c_str(), "added", static_cast<char *>(nullptr)) != 0) {
            st.SkipWithError("nv_append_value failed");
            break;
        }
        benchmark::DoNotOptimize(pair);
        nv_free(pair);
    }
    finish(st, before, 1);
    st.SetBytesProcessed(static_cast<long>(st.iterations() * old.size()));
    st.SetComplexityN(st.range(0));
}
BENCHMARK(BM_nv_append_value)->RangeMultiplier(8)->Range(1, 4096)->Complexity(benchmark::oN);

// The name grows, with white space around it to trim.
void BM_nv_get_name(benchmark::State &st) {
    std::string pair = "  " + std::string(static_cast<std::size_t>(st.range(0)), 'N') + "  =value";
    long before = zqb::allocations();
    for (auto _ : st) {
        char *name = nullptr;
        if (nv_get_name(pair.c_str(), &name) != 0) {
            st.SkipWithError("nv_get_name failed");
            break;
        }
        benchmark::DoNotOptimize(name);
        nv_free(name);
    }
    finish(st, before, 1);
    st.SetBytesProcessed(static_cast<long>(st.iterations() * pair.size()));
    st.SetComplexityN(st.range(0));
}
BENCHMARK(BM_nv_get_name)->RangeMultiplier(8)->Range(8, 32768)->Complexity(benchmark::oN);

// The number of values grows (8 bytes each): one list of n strings back.
void BM_nv_get_value_count(benchmark::State &st) {
    auto n = static_cast<std::size_t>(st.range(0));
    std::string pair = pair_of(n, 8);
    long before = zqb::allocations();
    for (auto _ : st) {
        char **values = nullptr;
        if (nv_get_value(pair.c_str(), &values) != static_cast<int>(n)) {
            st.SkipWithError("nv_get_value failed");
            break;
        }
        benchmark::DoNotOptimize(values);
        nv_free(values);
    }
    finish(st, before, static_cast<double>(n));
    per_string(st, static_cast<double>(n));
    st.SetComplexityN(st.range(0));
}
BENCHMARK(BM_nv_get_value_count)->RangeMultiplier(8)->Range(1, 4096)->Complexity(benchmark::oN);

// Four values whose length grows, with blanks around each to trim.
void BM_nv_get_value_size(benchmark::State &st) {
    std::string v = " " + std::string(static_cast<std::size_t>(st.range(0)), 'v') + " ";
    std::string pair = std::string(kName) + "=" + v + "," + v + "," + v + "," + v;
    long before = zqb::allocations();
    for (auto _ : st) {
        char **values = nullptr;
        if (nv_get_value(pair.c_str(), &values) != 4) {
            st.SkipWithError("nv_get_value failed");
            break;
        }
        benchmark::DoNotOptimize(values);
        nv_free(values);
    }
    finish(st, before, 1);
    st.SetBytesProcessed(static_cast<long>(st.iterations() * pair.size()));
    st.SetComplexityN(st.range(0));
}
BENCHMARK(BM_nv_get_value_size)->RangeMultiplier(8)->Range(8, 32768)->Complexity(benchmark::oN);

// The number of strings grows (16 bytes each).
template <std::size_t N> void BM_nv_create_list_count(benchmark::State &st) {
    auto s = strings(N, 16);
    auto v = pointers(s);
    long before = zqb::allocations();
    for (auto _ : st) {
        char **list = nullptr;
        if (create_list(&list, v.data(), std::make_index_sequence<N>()) != static_cast<int>(N)) {
            st.SkipWithError("nv_create_list failed");
            break;
        }
        benchmark::DoNotOptimize(list);
        nv_free(list);
    }
    finish(st, before, N);
    per_string(st, N);
}
BENCHMARK_TEMPLATE(BM_nv_create_list_count, 1);
BENCHMARK_TEMPLATE(BM_nv_create_list_count, 6);
BENCHMARK_TEMPLATE(BM_nv_create_list_count, 64);
BENCHMARK_TEMPLATE(BM_nv_create_list_count, 512);

// Six strings (an attribute list) whose length grows.
void BM_nv_create_list_size(benchmark::State &st) {
    auto s = strings(6, static_cast<std::size_t>(st.range(0)));
    auto v = pointers(s);
    long before = zqb::allocations();
    for (auto _ : st) {
        char **list = nullptr;
        if (create_list(&list, v.data(), std::make_index_sequence<6>()) != 6) {
            st.SkipWithError("nv_create_list failed");
            break;
        }
        benchmark::DoNotOptimize(list);
        nv_free(list);
    }
    finish(st, before, 1);
    st.SetBytesProcessed(static_cast<long>(st.iterations() * 6 * st.range(0)));
    st.SetComplexityN(st.range(0));
}
BENCHMARK(BM_nv_create_list_size)->RangeMultiplier(8)->Range(8, 32768)->Complexity(benchmark::oN);

// The existing list grows (n strings of 8 bytes); one string is added.
void BM_nv_append_list(benchmark::State &st) {
    auto n = static_cast<std::size_t>(st.range(0));
    NvBlock old;
    std::string pair = pair_of(n, 8);
    char **old_list = nullptr;
    if (nv_get_value(pair.c_str(), &old_list) != static_cast<int>(n)) {
        st.SkipWithError("cannot make the list to extend");
        return;
    }
    old.p = old_list;
    long before = zqb::allocations();
    for (auto _ : st) {
        char **list = nullptr;
        if (nv_append_list(&list, old_list, "added", static_cast<char *>(nullptr)) !=
            static_cast<int>(n + 1)) {
            st.SkipWithError("nv_append_list failed");
            break;
        }
        benchmark::DoNotOptimize(list);
        nv_free(list);
    }
    finish(st, before, static_cast<double>(n + 1));
    per_string(st, static_cast<double>(n + 1));
    st.SetComplexityN(st.range(0));
}
BENCHMARK(BM_nv_append_list)->RangeMultiplier(8)->Range(1, 4096)->Complexity(benchmark::oN);

// nv_print reports each string through ddlmsg, which opens and closes its
// file per message: the figure is dominated by that, by design.
void BM_nv_print(benchmark::State &st) {
    auto n = static_cast<std::size_t>(st.range(0));
    NvBlock list;
    std::string pair = pair_of(n, 8);
    char **values = nullptr;
    if (nv_get_value(pair.c_str(), &values) != static_cast<int>(n)) {
        st.SkipWithError("cannot make the list to print");
        return;
    }
    list.p = values;
    // ddlmsg writes only to a regular file: a scratch one, emptied now and
    // then so that it stays small.
    char file[] = "/tmp/zq-bench-nv-print.XXXXXX";
    const int fd = mkstemp(file);
    if (fd < 0) {
        st.SkipWithError("cannot make a scratch file for the messages");
        return;
    }
    const char *saved = std::getenv(ZQ_DEBUG_FILE_ENV);
    std::string old = saved ? saved : "";
    setenv(ZQ_DEBUG_FILE_ENV, file, 1);
    long printed = 0;
    for (auto _ : st) {
        nv_print(values);
        if (++printed % 4096 == 0 && ftruncate(fd, 0) != 0)
            st.SkipWithError("cannot empty the scratch file");
    }
    if (saved)
        setenv(ZQ_DEBUG_FILE_ENV, old.c_str(), 1);
    else
        unsetenv(ZQ_DEBUG_FILE_ENV);
    close(fd);
    unlink(file);
    st.SetItemsProcessed(static_cast<long>(st.iterations() * (n + 1)));
    st.SetComplexityN(st.range(0));
}
BENCHMARK(BM_nv_print)->RangeMultiplier(8)->Range(1, 64)->Complexity(benchmark::oN);

} // namespace

BENCHMARK_MAIN();
