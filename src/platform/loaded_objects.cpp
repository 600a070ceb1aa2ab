// The dynamic symbols that the loaded objects take from others, read from
// their dynamic sections in memory (dl_iterate_phdr), without opening files.
#include <elf.h>
#include <link.h>

#include <cstdint>
#include <cstring>

#include "platform/platform.h"

namespace Tavrin {
namespace platform {

namespace {

// The loader rewrites most address entries of a dynamic section to absolute
// addresses; the vDSO's, and some loaders', stay relative to the base.
template <class T> const T* at(ElfW(Addr) base, ElfW(Addr) value) {
  return reinterpret_cast<const T*>(value < base ? base + value : value);
}

// The number of symbols of a DT_GNU_HASH table: past the highest bucket start,
// the chain of the last bucket ends with its low bit set.
std::size_t gnuHashSymbolCount(const std::uint32_t* table) {
  const std::uint32_t buckets = table[0];
  const std::uint32_t offset = table[1];
  const std::uint32_t bloomWords = table[2];
  const auto* bucket = reinterpret_cast<const std::uint32_t*>(
      reinterpret_cast<const ElfW(Addr)*>(table + 4) + bloomWords);
  const std::uint32_t* chain = bucket + buckets;
  std::uint32_t last = 0;
  for (std::uint32_t i = 0; i < buckets; ++i) {
    if (bucket[i] > last) {
      last = bucket[i];
    }
  }
  if (last < offset) {
    return offset;
  }
  while ((chain[last - offset] & 1u) == 0) {
    ++last;
  }
  return static_cast<std::size_t>(last) + 1;
}

struct Search {
  const char* const* prefixes;
  const void* self; // an address inside this library
  bool found;
};

bool inObject(const dl_phdr_info* info, const void* address) {
  const auto where = reinterpret_cast<ElfW(Addr)>(address);
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    const ElfW(Addr) start = info->dlpi_addr + segment.p_vaddr;
    if (segment.p_type == PT_LOAD && where >= start && where < start + segment.p_memsz) {
      return true;
    }
  }
  return false;
}

int visit(dl_phdr_info* info, std::size_t, void* data) {
  auto* search = static_cast<Search*>(data);
  if (inObject(info, search->self)) {
    return 0;
  }
  const ElfW(Dyn)* dynamic = nullptr;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    if (info->dlpi_phdr[i].p_type == PT_DYNAMIC) {
      dynamic = reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
    }
  }
  if (dynamic == nullptr) {
    return 0;
  }
  const ElfW(Sym)* symbols = nullptr;
  const char* names = nullptr;
  std::size_t namesSize = 0;
  std::size_t count = 0;
  for (const ElfW(Dyn)* entry = dynamic; entry->d_tag != DT_NULL; ++entry) {
    switch (entry->d_tag) {
    case DT_SYMTAB:
      symbols = at<ElfW(Sym)>(info->dlpi_addr, entry->d_un.d_ptr);
      break;
    case DT_STRTAB:
      names = at<char>(info->dlpi_addr, entry->d_un.d_ptr);
      break;
    case DT_STRSZ:
      namesSize = entry->d_un.d_val;
      break;
    case DT_HASH:
      count = at<std::uint32_t>(info->dlpi_addr, entry->d_un.d_ptr)[1];
      break;
    case DT_GNU_HASH:
      if (count == 0) {
        count = gnuHashSymbolCount(at<std::uint32_t>(info->dlpi_addr, entry->d_un.d_ptr));
      }
      break;
    default:
      break;
    }
  }
  if (symbols == nullptr || names == nullptr) {
    return 0;
  }
  for (std::size_t i = 1; i < count; ++i) {
    const ElfW(Sym)& symbol = symbols[i];
    if (symbol.st_shndx != SHN_UNDEF || symbol.st_name == 0 || symbol.st_name >= namesSize) {
      continue;
    }
    const char* name = names + symbol.st_name;
    for (const char* const* prefix = search->prefixes; *prefix != nullptr; ++prefix) {
      if (std::strncmp(name, *prefix, std::strlen(*prefix)) == 0) {
        search->found = true;
        return 1;
      }
    }
  }
  return 0;
}

} // namespace

bool loadedObjectImports(const char* const* prefixes) {
  Search search{prefixes, reinterpret_cast<const void*>(&loadedObjectImports), false};
  dl_iterate_phdr(visit, &search);
  return search.found;
}

} // namespace platform
} // namespace Tavrin
