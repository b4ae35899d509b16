// The identifier text helpers: bascii_copy in its text and hexadecimal
// forms and strcpy_nb, at the field sizes the plug-ins use and as the
// field grows (each should be linear in the field's length).
#include "zqscsi/zqscsi.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

std::vector<unsigned char> field(std::size_t len, bool printable) {
    std::vector<unsigned char> f(len);
    for (std::size_t k = 0; k < len; ++k)
        f[k] = static_cast<unsigned char>('0' + k % 10);
    if (!printable && len)
        f[0] = 0x01; // first byte unprintable: the whole field goes out in hex
    return f;
}

void run_bascii(benchmark::State &st, std::size_t len, bool printable, int dst_size) {
    auto f = field(len, printable);
    std::vector<char> dst(static_cast<std::size_t>(dst_size));
    for (auto _ : st) {
        int rc = bascii_copy(dst.data(), f.data(), static_cast<int>(len), dst_size);
        benchmark::DoNotOptimize(rc);
        benchmark::ClobberMemory();
    }
    if (bascii_copy(dst.data(), f.data(), static_cast<int>(len), dst_size) != 0)
        st.SkipWithError("bascii_copy refused the field");
    st.SetBytesProcessed(static_cast<long>(st.iterations() * len));
}

// The plug-ins' conversions: a 16-byte serial into 33 bytes, as text or
// as 32 hexadecimal digits; the 12-byte LSI serial.
void BM_bascii_copy_serial16_text(benchmark::State &st) {
    run_bascii(st, 16, true, 33);
}
void BM_bascii_copy_serial16_hex(benchmark::State &st) {
    run_bascii(st, 16, false, 33);
}
void BM_bascii_copy_serial12_hex(benchmark::State &st) {
    run_bascii(st, 12, false, 33);
}
BENCHMARK(BM_bascii_copy_serial16_text);
BENCHMARK(BM_bascii_copy_serial16_hex);
BENCHMARK(BM_bascii_copy_serial12_hex);

void BM_bascii_copy_text(benchmark::State &st) {
    auto len = static_cast<std::size_t>(st.range(0));
    run_bascii(st, len, true, static_cast<int>(len) + 1);
    st.SetComplexityN(st.range(0));
}
BENCHMARK(BM_bascii_copy_text)->RangeMultiplier(8)->Range(8, 32768)->Complexity(benchmark::oN);

void BM_bascii_copy_hex(benchmark::State &st) {
    auto len = static_cast<std::size_t>(st.range(0));
    run_bascii(st, len, false, 2 * static_cast<int>(len) + 1);
    st.SetComplexityN(st.range(0));
}
BENCHMARK(BM_bascii_copy_hex)->RangeMultiplier(8)->Range(8, 32768)->Complexity(benchmark::oN);

void run_strcpy_nb(benchmark::State &st, const std::string &src, int dst_size) {
    std::vector<char> dst(static_cast<std::size_t>(dst_size));
    for (auto _ : st) {
        strcpy_nb(src.data(), dst.data(), dst_size);
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(static_cast<long>(st.iterations() * (dst_size - 1)));
}

// The plug-ins' copies: a blank-padded vendor field into 9 bytes, a full
// product field into 17, a revision into 5.
void BM_strcpy_nb_vendor(benchmark::State &st) {
    run_strcpy_nb(st, "DGC     ", 9);
}
void BM_strcpy_nb_product(benchmark::State &st) {
    run_strcpy_nb(st, "INF-01-00       ", 17);
}
void BM_strcpy_nb_revision(benchmark::State &st) {
    run_strcpy_nb(st, "0428", 5);
}
BENCHMARK(BM_strcpy_nb_vendor);
BENCHMARK(BM_strcpy_nb_product);
BENCHMARK(BM_strcpy_nb_revision);

// A field with no white space, copied whole into a destination one larger.
void BM_strcpy_nb(benchmark::State &st) {
    auto len = static_cast<std::size_t>(st.range(0));
    run_strcpy_nb(st, std::string(len, 'x'), static_cast<int>(len) + 1);
    st.SetComplexityN(st.range(0));
}
BENCHMARK(BM_strcpy_nb)->RangeMultiplier(8)->Range(8, 32768)->Complexity(benchmark::oN);

} // namespace

BENCHMARK_MAIN();
