#include "message_readers.h"

#include <gmime/gmime.h>

#include <stdexcept>

#include "mime/gmime_setup.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace ormel::test {
namespace {

std::string base64_decode(const std::string& in) {
  static const std::string A = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t buf = 0;
  int bits = 0;
  for (char c : in) {
    if (c == '=') break;
    const auto pos = A.find(c);
    if (pos == std::string::npos) continue;
    buf = (buf << 6) | static_cast<uint32_t>(pos);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buf >> bits) & 0xFF);
    }
  }
  return out;
}

void walk(GMimeObject* obj, GmimeTree& tree) {
  GMimeContentType* ct = g_mime_object_get_content_type(obj);
  gchar* mime = g_mime_content_type_get_mime_type(ct);
  tree.shape += mime;
  g_free(mime);
  if (GMIME_IS_MULTIPART(obj)) {
    tree.shape += "[";
    GMimeMultipart* mp = GMIME_MULTIPART(obj);
    for (int i = 0; i < g_mime_multipart_get_count(mp); ++i) {
      if (i) tree.shape += ",";
      walk(g_mime_multipart_get_part(mp, i), tree);
    }
    tree.shape += "]";
    return;
  }
  GmimeLeaf leaf;
  gchar* type = g_mime_content_type_get_mime_type(ct);
  leaf.type = type;
  g_free(type);
  if (GMIME_IS_PART(obj)) {
    GMimePart* part = GMIME_PART(obj);
    if (const char* name = g_mime_part_get_filename(part)) leaf.file_name = name;
    GMimeDataWrapper* content = g_mime_part_get_content(part);
    if (content) {
      GMimeStream* mem = g_mime_stream_mem_new();
      g_mime_data_wrapper_write_to_stream(content, mem);
      GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem));
      leaf.data.assign(reinterpret_cast<const char*>(bytes->data), bytes->len);
      g_object_unref(mem);
    }
  }
  tree.leaves.push_back(std::move(leaf));
}

}  // namespace

Json python_read(const std::string& raw) {
  TempDir dir;
  write_file(dir / "message.eml", raw);
  auto r = run_process({"/usr/bin/python3", std::string(ORMEL_SOURCE_DIR) + "/tests/compose/read_message.py",
                        (dir / "message.eml").string()});
  if (!r.ok()) throw std::runtime_error("read_message.py failed: " + r.errors);
  return Json::parse(r.output);
}

std::string python_data(const Json& leaf) { return base64_decode(leaf.at("data").get<std::string>()); }

GmimeTree gmime_read(const std::string& raw) {
  ensure_gmime();
  GMimeStream* stream = g_mime_stream_mem_new_with_buffer(raw.data(), raw.size());
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
  g_object_unref(parser);
  g_object_unref(stream);
  if (!message) throw std::runtime_error("GMime could not parse the message");
  GmimeTree tree;
  walk(g_mime_message_get_mime_part(message), tree);
  g_object_unref(message);
  return tree;
}

}  // namespace ormel::test
