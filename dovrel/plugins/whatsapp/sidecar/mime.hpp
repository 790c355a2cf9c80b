// The mime type of a file the host sends, and the kind of media message that carries it.
//
// A file's name decides first: its extension, looked up in the extension table. Only a name the
// table does not know falls back to the content, sniffed the way browsers sniff a resource that
// arrives without a type.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace dovrel::plugins::whatsapp::sidecar {

// How many leading bytes of a file the content sniffing looks at; more are ignored.
inline constexpr size_t kMimeSniffLen = 512;

// Extension → mime type. Built-in common web types come first and always keep their type; the
// system's mime.types files only add extensions the built-in list lacks, and among those files the
// first one (and its first line) that names an extension wins. A distribution that maps, say, ".js"
// or ".ogg" differently therefore cannot change what a well-known file is sent as, while rarer
// formats still get the system's types.
class MimeTypes {
 public:
  // The built-in list only.
  MimeTypes();

  // Adds the entries of the text of a mime.types file: "type ext1 ext2 ..." per line, "#" starting
  // a comment; extensions without the dot, in any case. Extensions already known are kept.
  void AddFile(std::string_view text);

  // The type of ext (with its dot, lower case, e.g. ".jpg") as listed, parameters included; empty
  // when unknown.
  std::string TypeOf(std::string_view ext) const;

  // The built-in list merged with the system's files that exist (/etc/mime.types first), read
  // once per process. Safe from any thread.
  static const MimeTypes& System();

 private:
  std::map<std::string, std::string, std::less<>> types_;
};

// The mime type of the file at path whose content begins with head: by the lower-cased extension
// of the path's last element when `types` knows it, else by sniffing head (at most its first
// kMimeSniffLen bytes). Parameters (";charset=...") are dropped and blanks trimmed.
std::string detectMime(std::string_view path, std::string_view head,
                       const MimeTypes& types = MimeTypes::System());

// The type the content sniffing gives head, with no declared type to go on: one of the recognised
// types, "text/plain" for content without binary bytes (also for none at all), else
// "application/octet-stream". Only the first kMimeSniffLen bytes count.
std::string sniffMime(std::string_view head);

// The message kind that carries a file of this type: "image", "video", "audio" or "document".
std::string mediaClass(std::string_view mime);

}  // namespace dovrel::plugins::whatsapp::sidecar
