# Writes a C++ file that pulls every listed file in with .incbin and offers a name lookup.
# Console files ("web/...") also get a gzip form (kept only when smaller) and a content hash
# for their ETag, both made here so that serving them costs nothing at run time.
file(READ ${LIST_FILE} raw)
file(MAKE_DIRECTORY ${GZ_DIR})
string(REPLACE "|" ";" items "${raw}")
set(asm "")
set(table "")
set(i 0)
foreach(item ${items})
  string(FIND "${item}" "=" eq)
  string(SUBSTRING "${item}" 0 ${eq} name)
  math(EXPR p "${eq} + 1")
  string(SUBSTRING "${item}" ${p} -1 path)
  string(APPEND asm "asm(\".section .rodata\\n.balign 16\\nzv_emb_${i}_begin:\\n.incbin \\\"${path}\\\"\\nzv_emb_${i}_end:\\n.byte 0\\n.previous\\n\");\n")
  string(APPEND asm "extern \"C\" const char zv_emb_${i}_begin[]; extern \"C\" const char zv_emb_${i}_end[];\n")
  set(gz "{}")
  set(tag "")
  if(name MATCHES "^web/")
    file(SHA256 ${path} sum)
    string(SUBSTRING ${sum} 0 32 tag)
    set(gzfile ${GZ_DIR}/${i}.gz)
    execute_process(COMMAND gzip -9 -n -c ${path} OUTPUT_FILE ${gzfile} RESULT_VARIABLE rc)
    file(SIZE ${path} plain)
    file(SIZE ${gzfile} packed)
    if(rc EQUAL 0 AND packed LESS plain)
      string(APPEND asm "asm(\".section .rodata\\n.balign 16\\nzv_gz_${i}_begin:\\n.incbin \\\"${gzfile}\\\"\\nzv_gz_${i}_end:\\n.previous\\n\");\n")
      string(APPEND asm "extern \"C\" const char zv_gz_${i}_begin[]; extern \"C\" const char zv_gz_${i}_end[];\n")
      set(gz "{zv_gz_${i}_begin, size_t(zv_gz_${i}_end - zv_gz_${i}_begin)}")
    endif()
  endif()
  string(APPEND table "    {\"${name}\", {{zv_emb_${i}_begin, size_t(zv_emb_${i}_end - zv_emb_${i}_begin)}, ${gz}, \"${tag}\"}},\n")
  math(EXPR i "${i} + 1")
endforeach()
file(WRITE ${OUT}.new "// Generated at build time; do not edit.
#include <algorithm>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>
#include \"core/embedded.h\"
${asm}
namespace zv {
namespace {
const std::vector<std::pair<std::string_view, EmbeddedAsset>>& files() {
  static const std::vector<std::pair<std::string_view, EmbeddedAsset>> f = {
${table}  };
  return f;
}
}  // namespace
std::optional<std::string_view> embeddedFile(std::string_view name) {
  for (const auto& [n, d] : files())
    if (n == name) return d.data;
  return std::nullopt;
}
std::optional<EmbeddedAsset> embeddedAsset(std::string_view name) {
  for (const auto& [n, d] : files())
    if (n == name) return d;
  return std::nullopt;
}
std::vector<std::string_view> embeddedNames() {
  std::vector<std::string_view> v;
  for (const auto& [n, d] : files()) v.push_back(n);
  return v;
}
}  // namespace zv
")
file(COPY_FILE ${OUT}.new ${OUT} ONLY_IF_DIFFERENT)
