// A PDF source: the built-in engine's page reads it (Pandoc reads no PDF)
// into an HTML document and its pictures in the scratch folder, and the
// conversion goes on from that document as from any HTML source.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "conversion/convert_records.hpp"
#include "conversion/document/document_options.hpp"

namespace corvessa {

// What the reader cannot read, each told apart ("转换失败: " goes before).
inline constexpr std::string_view kPdfNoText =
    "这个 PDF 没有可提取的文字（可能是扫描件），暂不支持识别图片中的文字";
inline constexpr std::string_view kPdfLocked = "这个 PDF 受密码保护，无法读取";
inline constexpr std::string_view kPdfDamaged = "无法读取这个 PDF（文件已损坏或不是 PDF）";

// The text for the reader's reason ("no-text", "password", anything else
// damaged).
std::string_view pdf_refusal_text(std::string_view reason);

// Reads the PDF at `input` with the engine lent in `context` (not null) and writes the
// HTML document and its pictures into `scratch`. Answers the document's
// path, or the whole failed (or stopped) answer; a failure leaves nothing
// in `scratch`.
std::expected<std::string, ConvertResult> read_pdf_source(const std::string& input, const std::string& scratch,
                                                          const ConvertContext& context);

}  // namespace corvessa
