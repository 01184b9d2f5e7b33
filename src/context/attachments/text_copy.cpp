/*
 * Derives plain text from a document and keeps it in a file next to it. TextCopy returns a copy
 * that is already there; otherwise ExtractText chooses by extension between an outside converter
 * and the XML reader for .docx. Errors travel up through TRY, and the copy is written only once
 * there is text, so a failed extraction leaves none and the next call tries again.
 */
#include "context/attachments/text_copy.h"

#include <utility>

#include "base/collections.h"
#include "base/path.h"
#include "base/text.h"
#include "os/fs.h"
#include "platform/archive/reader.h"
#include "platform/atomicfile/atomicfile.h"
#include "platform/proc/proc.h"
#include "platform/xml/xml.h"

namespace qv::attachments {
namespace {

// For one run: a .doc that falls through to the second converter may take up to 60 s.
constexpr Duration kConverterTimeout = 30s;
constexpr size_t kMaxDocumentXMLBytes = size_t{64} << 20;

Result<std::string> RunConverter(const Context& ctx, const proc::Argv& argv) {
  const CancelScope limited = ctx.WithTimeout(kConverterTimeout);
  proc::Output output = TRY(proc::Run(limited, argv, {.DiscardStderr = true}));
  if (output.ExitCode != 0) return Errorf("{} exited with {}", argv.front(), output.ExitCode);
  return std::move(output.Stdout);
}

Result<std::string> ReadDocumentXML(const std::string& document) {
  archive::Reader zip = TRY(archive::Reader::OpenZipFile(document));
  TRY(zip.Find("word/document.xml"));
  return zip.ReadAll(kMaxDocumentXMLBytes);
}

Result<std::string> DocxText(const std::string& document) {
  const auto body = ReadDocumentXML(document).Wrap("zip");
  if (body.Is(archive::kErrNoMember)) return Error("not a Word document");
  if (body.Is(archive::kErrTooLarge)) return Error("document.xml too large");
  if (!body) return body.error();

  std::string text;
  bool in_text = false;
  // Only text inside a t element counts, so blanks between elements are dropped. A break adds its
  // line at the start tag, a paragraph at its end tag: t "a", tab, t "b" in one p gives "a\tb\n".
  TRY(xml::Scan(*body, [&](const xml::Token& token) {
    const bool starts = token.Kind == xml::TokenKind::kStart;
    if (token.Kind == xml::TokenKind::kText) {
      if (in_text) text += token.Data;
    } else if (token.Data == "t") {
      in_text = starts;
    } else if (token.Data == (starts ? "br" : "p")) {
      text += '\n';
    } else if (starts && token.Data == "tab") {
      text += '\t';
    }
  }));
  return text;
}

Result<std::string> ExtractText(const Context& ctx, const std::string& document) {
  const std::string extension = ToLower(path::Ext(document));
  if (extension == ".pdf") return RunConverter(ctx, {"pdftotext", "-layout", "-enc", "UTF-8", document, "-"});
  if (extension == ".docx") return DocxText(document);
  if (IsOneOf(extension, {".doc", ".rtf", ".odt"})) {
    if (auto text = RunConverter(ctx, {"textutil", "-convert", "txt", "-stdout", document})) return text;
    return RunConverter(ctx, {"antiword", document});
  }
  return Errorf("no text extractor for {}", path::Ext(document));
}

}  // namespace

Result<std::string> TextCopy(const Context& ctx, const std::string& document) {
  const std::string copy = document + ".txt";
  // Lstat does not follow a link, so a link, like an empty file, does not count as a copy and the
  // text is extracted afresh.
  if (const auto info = os::Lstat(copy); info && info->IsRegular() && info->Size > 0) return copy;
  const std::string text = TRY(ExtractText(ctx, document));
  if (IsBlank(text)) return Error("the document has no text");
  TRY(atomicfile::WriteMode(copy, text, os::kPublicFile));
  return copy;
}

}  // namespace qv::attachments
