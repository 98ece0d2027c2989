// What the parts of the workbook export share inside the package.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/view/workbook/workbook.h"
#include "util/log/log.h"

namespace veltora::workbook {

// A catalogue text of the current language.
const std::string& T(std::string_view key);

std::optional<ExportKind> KindOf(std::string_view type);
// The file name part of a run: its name or the kind's catalogue text.
std::string NameOrDefault(const ExportReceive& req);

// One column of a kind's sheet: its row-map key, width and cell style.
struct ColumnDef {
  const char* key;
  double width;
  const char* style;
};
std::span<const ColumnDef> ColumnsOf(ExportKind kind);

// Matching rows of a kind; 0 when the count fails (logged).
template <class Row>
std::int64_t CountOf(const database::Cond& cond) {
  auto r = database::MasterDb().Count<Row>(cond);
  if (!r.ok()) {
    log::Error("查询导出数据数量失败: {}", r.error);
    return 0;
  }
  return r.value;
}

// The gap between the parts of a title or an operation text.
inline constexpr const char* kBlanks = "     ";

}  // namespace veltora::workbook
