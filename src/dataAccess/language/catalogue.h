// The rows the four tables are built from; exposed for the package and its tests.
#pragma once

#include <span>

namespace veltora::language::detail {

struct CatalogueRow {
  const char* key;
  const char* zh;
  const char* en;
  const char* fr;
  const char* ja;  // null: the Japanese table lacks the key
};

std::span<const CatalogueRow> CatalogueRows();

}  // namespace veltora::language::detail
