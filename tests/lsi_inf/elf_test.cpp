// What libwigeon asks of the process that loads it, read from its dynamic
// section and dynamic symbol table: it names no library, exports its two
// entry points only, and leaves undefined the support routines it calls and
// C library routines, nothing of the C++ runtime.
#include <cstdint>
#include <cstring>
#include <elf.h>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <link.h>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct DynamicInfo {
    std::string error; // empty when the file was read
    std::vector<std::string> needed;
    std::set<std::string> defined, undefined;
};

// A bounds-checked reader of an ELF file of either class and byte order.
class ElfFile {
  public:
    explicit ElfFile(std::string data) : d_(std::move(data)) {}

    bool header() {
        if (d_.size() < EI_NIDENT || std::memcmp(d_.data(), ELFMAG, SELFMAG) != 0)
            return false;
        is64_ = d_[EI_CLASS] == ELFCLASS64;
        big_ = d_[EI_DATA] == ELFDATA2MSB;
        return is64_ || d_[EI_CLASS] == ELFCLASS32;
    }
    bool ok() const { return ok_; }
    bool is64() const { return is64_; }

    uint64_t u(uint64_t off, int size) {
        if (off + size > d_.size()) {
            ok_ = false;
            return 0;
        }
        uint64_t v = 0;
        for (int i = 0; i < size; ++i) {
            auto byte = static_cast<unsigned char>(d_[off + (big_ ? i : size - 1 - i)]);
            v = v << 8 | byte;
        }
        return v;
    }
    uint64_t word(uint64_t off) { return u(off, is64_ ? 8 : 4); } // address-sized
    std::string str(uint64_t off) {
        if (off >= d_.size()) {
            ok_ = false;
            return {};
        }
        return std::string(d_.c_str() + off, strnlen(d_.c_str() + off, d_.size() - off));
    }

  private:
    std::string d_;
    bool is64_ = false, big_ = false, ok_ = true;
};

DynamicInfo read_dynamic(const std::string &path) {
    DynamicInfo info;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        info.error = "cannot open " + path;
        return info;
    }
    ElfFile f(std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()});
    if (!f.header()) {
        info.error = path + " is not an ELF file";
        return info;
    }
    const bool w = f.is64();
    uint64_t shoff = w ? f.u(0x28, 8) : f.u(0x20, 4);
    uint64_t shentsize = f.u(w ? 0x3A : 0x2E, 2);
    uint64_t shnum = f.u(w ? 0x3C : 0x30, 2);
    struct Section {
        uint64_t type, offset, size, link, entsize;
    };
    auto section = [&](uint64_t i) {
        uint64_t s = shoff + i * shentsize;
        return Section{f.u(s + 4, 4), f.word(s + (w ? 0x18 : 0x10)), f.word(s + (w ? 0x20 : 0x14)),
                       f.u(s + (w ? 0x28 : 0x18), 4), f.word(s + (w ? 0x38 : 0x24))};
    };
    for (uint64_t i = 0; i < shnum && f.ok(); ++i) {
        Section s = section(i);
        if (s.type == SHT_DYNSYM && s.entsize) {
            Section strtab = section(s.link);
            for (uint64_t k = 1; k < s.size / s.entsize && f.ok(); ++k) {
                uint64_t e = s.offset + k * s.entsize;
                std::string name = f.str(strtab.offset + f.u(e, 4));
                uint64_t shndx = f.u(e + (w ? 6 : 14), 2);
                if (name.empty())
                    continue;
                (shndx == SHN_UNDEF ? info.undefined : info.defined).insert(name);
            }
        } else if (s.type == SHT_DYNAMIC && s.entsize) {
            Section strtab = section(s.link);
            for (uint64_t k = 0; k < s.size / s.entsize && f.ok(); ++k) {
                uint64_t e = s.offset + k * s.entsize;
                uint64_t tag = f.word(e);
                if (tag == DT_NULL)
                    break;
                if (tag == DT_NEEDED)
                    info.needed.push_back(f.str(strtab.offset + f.word(e + (w ? 8 : 4))));
            }
        }
    }
    if (!f.ok())
        info.error = path + " is cut short";
    return info;
}

std::set<std::string> words(const char *text) {
    std::set<std::string> out;
    std::istringstream in(text);
    for (std::string w; in >> w;)
        out.insert(w);
    return out;
}

// The C library this process runs with.
std::string running_libc() {
    std::string found;
    dl_iterate_phdr(
        [](dl_phdr_info *info, size_t, void *arg) {
            const char *name = info->dlpi_name;
            const char *base = name ? std::strrchr(name, '/') : nullptr;
            if (base && std::strcmp(base + 1, "libc.so.6") == 0) {
                *static_cast<std::string *>(arg) = name;
                return 1;
            }
            return 0;
        },
        &found);
    return found;
}

TEST(LsiInfElf, NamesNoLibraryAndBindsOnlySupportAndCLibraryRoutines) {
#ifdef ZQ_TEST_SANITIZED
    GTEST_SKIP() << "a sanitizer build leaves the sanitizer runtime's routines undefined too";
#endif
    DynamicInfo so = read_dynamic(WIGEON_PATH);
    ASSERT_EQ(so.error, "");
    EXPECT_EQ(so.needed, std::vector<std::string>{}) << "NEEDED entries";
    EXPECT_EQ(so.defined, words(WIGEON_EXPORTS)) << "exported symbols";

    std::string libc_path = running_libc();
    ASSERT_NE(libc_path, "") << "libc.so.6 not among the loaded objects";
    DynamicInfo libc = read_dynamic(libc_path);
    ASSERT_EQ(libc.error, "");
    ASSERT_FALSE(libc.defined.empty());

    std::set<std::string> imports = words(WIGEON_IMPORTS);
    for (const std::string &name : imports)
        EXPECT_TRUE(so.undefined.count(name)) << name << " is linked in, not left to the host";
    for (const std::string &name : so.undefined) {
        EXPECT_NE(name.rfind("_Z", 0), 0u) << name;
        EXPECT_NE(name.rfind("__cxa", 0), 0u) << name;
        EXPECT_NE(name.rfind("__gxx", 0), 0u) << name;
        EXPECT_TRUE(imports.count(name) || libc.defined.count(name))
            << name << " is neither a support routine nor defined by " << libc_path;
    }
}

} // namespace
