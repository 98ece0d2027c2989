// libxlsxwriter's functions that the writer calls, for a program that loads
// the library only when it writes its first workbook: the library and the
// libcrypto, minizip and zlib it brings are not loaded at start. Each one
// forwards to the library's own; when the library cannot be loaded, no
// workbook is made (workbook_new_opt answers NULL) and the reason is logged.
#include <xlsxwriter.h>

#include <string>

#include "platform/forward.h"
#include "util/log/log.h"

namespace {

// Handed to every forwarder below as the reporter for a failed load of the library. It logs the
// reason it is given as an error, with a fixed prefix.
void report(const std::string& why) { veltora::log::Error("加载xlsxwriter库失败: {}", why); }

// This is a non-const char array because lxw_strerror returns char*. A string literal is const and
// could not be returned as that type, so the array is what lxw_strerror answers when the library
// is absent.
char kUnavailable[] = "libxlsxwriter is not available";

}  // namespace

// Each use gives the return type, the function name, the parameter list, the same parameters as an
// argument list, and last the value returned when the library cannot be loaded. The library and
// the reporter are the same for every function, so they are bound here once. The argument list
// must name the parameters in the order the library function takes them, because it is passed on
// as written.
#define VELTORA_FORWARD(...) VELTORA_FORWARD_TO(VELTORA_XLSXWRITER_LIBRARY, report, __VA_ARGS__)

// The fallbacks follow the return type. Functions that create something answer nullptr, so the
// caller gets no workbook, format or worksheet. Setters returning void do nothing. Every lxw_error
// call answers LXW_ERROR_CREATING_XLSX_FILE, so each writing step reports a failure rather than
// success. For example, when the library is missing, workbook_new_opt gives nullptr, and a caller
// that checks it never reaches the worksheet calls.
VELTORA_FORWARD(lxw_workbook*, workbook_new_opt, (const char* filename, lxw_workbook_options* options),
                (filename, options), nullptr)
VELTORA_FORWARD(void, lxw_workbook_free, (lxw_workbook * workbook), (workbook), void())
VELTORA_FORWARD(lxw_error, workbook_close, (lxw_workbook * workbook), (workbook), LXW_ERROR_CREATING_XLSX_FILE)
VELTORA_FORWARD(char*, lxw_strerror, (lxw_error error_num), (error_num), kUnavailable)
VELTORA_FORWARD(lxw_format*, workbook_add_format, (lxw_workbook * workbook), (workbook), nullptr)
VELTORA_FORWARD(lxw_worksheet*, workbook_add_worksheet, (lxw_workbook * workbook, const char* sheetname),
                (workbook, sheetname), nullptr)
VELTORA_FORWARD(void, format_set_align, (lxw_format * format, uint8_t alignment), (format, alignment), void())
VELTORA_FORWARD(void, format_set_bg_color, (lxw_format * format, lxw_color_t color), (format, color), void())
VELTORA_FORWARD(void, format_set_bold, (lxw_format * format), (format), void())
VELTORA_FORWARD(void, format_set_font_color, (lxw_format * format, lxw_color_t color), (format, color), void())
VELTORA_FORWARD(void, format_set_font_size, (lxw_format * format, double size), (format, size), void())
VELTORA_FORWARD(void, format_set_num_format, (lxw_format * format, const char* num_format), (format, num_format),
                void())
VELTORA_FORWARD(void, format_set_num_format_index, (lxw_format * format, uint8_t index), (format, index), void())
VELTORA_FORWARD(void, format_set_pattern, (lxw_format * format, uint8_t index), (format, index), void())
VELTORA_FORWARD(void, format_set_text_wrap, (lxw_format * format), (format), void())
VELTORA_FORWARD(lxw_error, worksheet_autofilter,
                (lxw_worksheet * worksheet, lxw_row_t first_row, lxw_col_t first_col, lxw_row_t last_row,
                 lxw_col_t last_col),
                (worksheet, first_row, first_col, last_row, last_col), LXW_ERROR_CREATING_XLSX_FILE)
VELTORA_FORWARD(void, worksheet_freeze_panes, (lxw_worksheet * worksheet, lxw_row_t row, lxw_col_t col),
                (worksheet, row, col), void())
VELTORA_FORWARD(lxw_error, worksheet_merge_range,
                (lxw_worksheet * worksheet, lxw_row_t first_row, lxw_col_t first_col, lxw_row_t last_row,
                 lxw_col_t last_col, const char* string, lxw_format* format),
                (worksheet, first_row, first_col, last_row, last_col, string, format), LXW_ERROR_CREATING_XLSX_FILE)
VELTORA_FORWARD(lxw_error, worksheet_set_column,
                (lxw_worksheet * worksheet, lxw_col_t first_col, lxw_col_t last_col, double width, lxw_format* format),
                (worksheet, first_col, last_col, width, format), LXW_ERROR_CREATING_XLSX_FILE)
VELTORA_FORWARD(lxw_error, worksheet_set_row,
                (lxw_worksheet * worksheet, lxw_row_t row, double height, lxw_format* format),
                (worksheet, row, height, format), LXW_ERROR_CREATING_XLSX_FILE)
VELTORA_FORWARD(lxw_error, worksheet_write_blank,
                (lxw_worksheet * worksheet, lxw_row_t row, lxw_col_t col, lxw_format* format),
                (worksheet, row, col, format), LXW_ERROR_CREATING_XLSX_FILE)
VELTORA_FORWARD(lxw_error, worksheet_write_formula_num,
                (lxw_worksheet * worksheet, lxw_row_t row, lxw_col_t col, const char* formula, lxw_format* format,
                 double result),
                (worksheet, row, col, formula, format, result), LXW_ERROR_CREATING_XLSX_FILE)
VELTORA_FORWARD(lxw_error, worksheet_write_number,
                (lxw_worksheet * worksheet, lxw_row_t row, lxw_col_t col, double number, lxw_format* format),
                (worksheet, row, col, number, format), LXW_ERROR_CREATING_XLSX_FILE)
VELTORA_FORWARD(lxw_error, worksheet_write_string,
                (lxw_worksheet * worksheet, lxw_row_t row, lxw_col_t col, const char* string, lxw_format* format),
                (worksheet, row, col, string, format), LXW_ERROR_CREATING_XLSX_FILE)
