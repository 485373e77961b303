// The ZIP reader and the package-kind detection, fed a downloaded package.
#include <cstddef>
#include <cstdint>
#include <span>

#include "check.h"
#include "update/package.h"
#include "update/zip_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const unsigned char> bytes(data, size);

    if (const auto archive = quorvel::ZipArchive::open(bytes)) {
        const auto& entries = archive->entries();
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const quorvel::ZipEntry& entry = entries[i];
            fuzz_check(entry.data_offset <= size && entry.compressed_size <= size - entry.data_offset,
                       "an entry's data lies inside the archive");
            fuzz_check(entry.uncompressed_size <= quorvel::max_zip_entry_size, "an entry is within the size cap");
            if (const auto contents = archive->extract(i)) {
                fuzz_check(contents->size() == entry.uncompressed_size, "an entry expands to its declared size");
            }
        }
        fuzz_check(!archive->extract(entries.size()).has_value(), "there is no entry past the last");
    }

    const bool zip_signature = size >= 4 && data[0] == 'P' && data[1] == 'K' &&
                               ((data[2] == 3 && data[3] == 4) || (data[2] == 5 && data[3] == 6) ||
                                (data[2] == 7 && data[3] == 8));
    for (const bool linux_build : {false, true}) {
        const auto installer = quorvel::extract_installer(bytes, linux_build);
        if (linux_build && zip_signature) fuzz_check(!installer.has_value(), "a Linux build never unpacks an archive");
        if (!installer) continue;
        const auto& b = installer->bytes;
        switch (installer->kind) {
            case quorvel::PackageKind::nsis:
                fuzz_check(b.size() >= 2 && b[0] == 'M' && b[1] == 'Z', "an NSIS installer starts with MZ");
                break;
            case quorvel::PackageKind::msi:
                fuzz_check(b.size() >= 8 && b[0] == 0xD0 && b[1] == 0xCF, "an MSI package starts with its magic");
                break;
            case quorvel::PackageKind::linux_executable:
                fuzz_check(linux_build, "an ELF file only in a Linux build");
                fuzz_check(b.size() >= 4 && b[0] == 0x7F && b[1] == 'E', "an ELF file starts with its magic");
                break;
        }
    }
    return 0;
}
