// How the build lays out its programs: every section starts on a page of the file, so that the
// loader maps the image and pages in what runs. The debug sections (most of the bytes of a build
// with debug information) then never enter the working set; with 512-byte file alignment Wine
// reads the whole image into memory, and the engine driver carried 24 MiB of them.
#include <windows.h>
#include <psapi.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

const IMAGE_NT_HEADERS* OwnHeaders()
{
    const auto* base = reinterpret_cast<const uint8_t*>(GetModuleHandleW(nullptr));
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    return reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
}

} // namespace

TEST(ImageLayout, SectionsStartOnPagesAndTheDebugSectionsStayOutOfTheWorkingSet)
{
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    const IMAGE_NT_HEADERS* nt = OwnHeaders();
    EXPECT_EQ(0u, nt->OptionalHeader.FileAlignment % info.dwPageSize) << nt->OptionalHeader.FileAlignment;

    // The discardable sections (debug information, relocations) are never touched by the
    // program: their pages stay on disk.
    auto* base = reinterpret_cast<uint8_t*>(GetModuleHandleW(nullptr));
    const IMAGE_SECTION_HEADER* section = IMAGE_FIRST_SECTION(nt);
    std::vector<PSAPI_WORKING_SET_EX_INFORMATION> pages;
    uint64_t discardable = 0;
    for (WORD i = 0; i < nt->FileHeader.NumberOfSections; ++i, ++section) {
        if (!(section->Characteristics & IMAGE_SCN_MEM_DISCARDABLE) || section->SizeOfRawData == 0)
            continue;
        // Relocations are applied at load when the image cannot sit at its preferred base.
        if (section->VirtualAddress == nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_BASERELOC].VirtualAddress)
            continue;
        discardable += section->SizeOfRawData;
        for (DWORD at = 0; at < section->SizeOfRawData; at += info.dwPageSize) {
            PSAPI_WORKING_SET_EX_INFORMATION page{};
            page.VirtualAddress = base + section->VirtualAddress + at;
            pages.push_back(page);
        }
    }
    if (discardable < (1u << 20))
        GTEST_SKIP() << "a build without debug information (" << discardable << " discardable bytes)";
    ASSERT_TRUE(QueryWorkingSetEx(GetCurrentProcess(), pages.data(),
                                  static_cast<DWORD>(pages.size() * sizeof pages[0])));
    uint64_t resident = 0;
    for (const PSAPI_WORKING_SET_EX_INFORMATION& page : pages)
        if (page.VirtualAttributes.Valid)
            resident += info.dwPageSize;
    printf("debug sections: %llu bytes, %llu of them in the working set\n",
           static_cast<unsigned long long>(discardable), static_cast<unsigned long long>(resident));
    EXPECT_LE(resident, 256u * 1024) << "of " << discardable;
}
