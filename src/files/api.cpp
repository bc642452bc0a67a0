// The eleven file-manager actions: decode, check, act, answer.
#include <cerrno>

#include "api/api.h"
#include "core/files.h"
#include "core/fsops.h"
#include "files/apply.h"
#include "files/files.h"
#include "files/model.h"
#include "files/transfer.h"

namespace zv {

namespace {

struct PathIn {
  std::string Path;
};
BOOST_DESCRIBE_STRUCT(PathIn, (), (Path))

struct WriteIn {
  std::string Path;
  std::string Text;
};
BOOST_DESCRIBE_STRUCT(WriteIn, (), (Path, Text))

struct NewIn {
  std::string Path;
  std::string Name;
};
BOOST_DESCRIBE_STRUCT(NewIn, (), (Path, Name))

struct RenameIn {
  std::string Path;
  // Either a bare name, which stays in the folder of Path, or an absolute path, which moves the
  // entry.
  std::string To;
};
BOOST_DESCRIBE_STRUCT(RenameIn, (), (Path, To))

struct CopyIn {
  std::vector<std::string> Paths;
  // The destination folder; empty falls back to /var/www through cleanRequestPath.
  std::string To;
};
BOOST_DESCRIBE_STRUCT(CopyIn, (), (Paths, To))

struct PathsIn {
  std::vector<std::string> Paths;
};
BOOST_DESCRIBE_STRUCT(PathsIn, (), (Paths))

struct ChmodIn {
  std::vector<std::string> Paths;
  std::string Mode;
  std::string Owner;
  bool Recursive = false;
};
BOOST_DESCRIBE_STRUCT(ChmodIn, (), (Paths, Mode, Owner, Recursive))

struct CompressIn {
  std::vector<std::string> Paths;
  // Archive name without a folder; empty asks planCompress for one made from the current time.
  std::string Name;
};
BOOST_DESCRIBE_STRUCT(CompressIn, (), (Paths, Name))

Result<json::value> filesList(Req& r) {
  PathIn in;
  if (auto st = r.Bind(in); !st) return std::unexpected(st.error());
  auto path = cleanRequestPath(in.Path);
  if (!path) return std::unexpected(path.error());
  auto rows = listFiles(*path);
  if (!rows) return std::unexpected(rows.error());
  sortRows(*rows);
  json::array out;
  out.reserve(rows->size());
  for (const auto& f : *rows)
    out.emplace_back(json::object{{"name", f.name},
                                  {"dir", f.dir},
                                  {"link", f.link},
                                  {"size", f.size},
                                  {"mode", modeText(f.mode)},
                                  {"owner", ownerName(f.uid)},
                                  {"mtime", formatRFC3339(f.mtime)}});
  return json::value(json::object{{"path", *path}, {"rows", std::move(out)}});
}

Result<json::value> filesRead(Req& r) {
  PathIn in;
  if (auto st = r.Bind(in); !st) return std::unexpected(st.error());
  auto path = cleanRequestPath(in.Path);
  if (!path) return std::unexpected(path.error());
  // readText refuses folders, special files, files over the editor's limit and invalid UTF-8, so
  // what reaches the JSON string is valid text.
  auto text = readText(*path);
  if (!text) return std::unexpected(text.error());
  return json::value(json::object{{"text", *text}});
}

Result<json::value> filesWrite(Req& r) {
  WriteIn in;
  if (auto st = r.Bind(in); !st) return std::unexpected(st.error());
  auto path = cleanRequestPath(in.Path);
  if (!path) return std::unexpected(path.error());
  if (auto st = writeText(*path, in.Text); !st) return std::unexpected(st.error());
  return ok();
}

// Common body of mkdir and create, which differ in the flag handed to makeEntry. The name is
// checked on its own before joining, since a name such as ../x could otherwise leave the chosen
// folder once the joined path is cleaned.
Result<json::value> newEntry(Req& r, bool dir) {
  NewIn in;
  if (auto st = r.Bind(in); !st) return std::unexpected(st.error());
  if (auto st = checkEntryName(in.Name); !st) return std::unexpected(st.error());
  auto base = cleanRequestPath(in.Path);
  if (!base) return std::unexpected(base.error());
  auto path = cleanRequestPath(joinPath(*base, in.Name));
  if (!path) return std::unexpected(path.error());
  if (auto st = makeEntry(*path, dir); !st) return std::unexpected(st.error());
  return ok();
}
Result<json::value> filesMkdir(Req& r) {
  return newEntry(r, true);
}
Result<json::value> filesCreate(Req& r) {
  return newEntry(r, false);
}

Result<json::value> filesRename(Req& r) {
  RenameIn in;
  if (auto st = r.Bind(in); !st) return std::unexpected(st.error());
  auto from = cleanRequestPath(in.Path);
  if (!from) return std::unexpected(from.error());
  // Needs the cleaned source: a bare new name is joined to the source's folder, so /srv/a.txt with
  // b.txt gives /srv/b.txt.
  auto to = renameTarget(*from, in.To);
  if (!to) return std::unexpected(to.error());
  if (auto st = renameEntry(*from, *to); !st) return std::unexpected(st.error());
  return ok();
}

Result<json::value> filesCopy(Req& r) {
  CopyIn in;
  if (auto st = r.Bind(in); !st) return std::unexpected(st.error());
  auto to = cleanRequestPath(in.To);
  if (!to) return std::unexpected(to.error());
  // copyInto cleans each source as it reaches it and stops at the first failure, so the sources
  // before a bad one are already copied when the error returns.
  if (auto st = copyInto(in.Paths, *to); !st) return std::unexpected(st.error());
  return ok();
}

Result<json::value> filesDelete(Req& r) {
  PathsIn in;
  if (auto st = r.Bind(in); !st) return std::unexpected(st.error());
  // The paths go in raw: deletePaths cleans each one and asks deleteRefused just before removing
  // it. A refusal at the third path leaves the first two deleted.
  if (auto st = deletePaths(in.Paths); !st) return std::unexpected(st.error());
  return ok();
}

Result<json::value> filesChmod(Req& r) {
  ChmodIn in;
  if (auto st = r.Bind(in); !st) return std::unexpected(st.error());
  std::string owner;
  // An empty Mode means the permissions stay as they are, but checkMode rejects empty text, so it
  // is called just when there is something to check.
  if (auto st = in.Mode.empty() ? Status{} : checkMode(in.Mode); !st)
    return std::unexpected(st.error());
  if (!in.Owner.empty()) {
    auto o = ownerSpec(in.Owner);
    if (!o) return std::unexpected(o.error());
    owner = *o;
  }
  // Both values are checked by now, so a bad owner is reported before chmod has changed anything.
  // With both empty, neither command runs.
  if (auto st = changeModes(in.Paths, in.Mode, owner, in.Recursive); !st)
    return std::unexpected(st.error());
  return ok();
}

Result<json::value> filesExtract(Req& r) {
  PathIn in;
  if (auto st = r.Bind(in); !st) return std::unexpected(st.error());
  auto path = cleanRequestPath(in.Path);
  if (!path) return std::unexpected(path.error());
  // The archive is unpacked into the folder it lies in, and its kind is taken from the ending of
  // its name.
  if (auto st = extractArchive(*path); !st) return std::unexpected(st.error());
  return ok();
}

Result<json::value> filesCompress(Req& r) {
  CompressIn in;
  if (auto st = r.Bind(in); !st) return std::unexpected(st.error());
  auto plan = planCompress(in.Paths, in.Name, Time::now());
  if (!plan) return std::unexpected(plan.error());
  if (auto st = compressFiles(*plan); !st) return std::unexpected(st.error());
  return ok();
}

}  // namespace

// The handlers live in the unnamed namespace, so this table is the way in to them.
void registerFiles() {
  registerActions({
      {"files.list", "", filesList},
      {"files.read", "", filesRead},
      {"files.write", "Файлы: сохранение", filesWrite},
      {"files.mkdir", "Файлы: новая папка", filesMkdir},
      {"files.create", "Файлы: новый файл", filesCreate},
      {"files.rename", "Файлы: переименование", filesRename},
      {"files.copy", "Файлы: копирование", filesCopy},
      {"files.delete", "Файлы: удаление", filesDelete},
      {"files.chmod", "Файлы: права", filesChmod},
      {"files.extract", "Файлы: распаковка", filesExtract},
      {"files.compress", "Файлы: архивация", filesCompress},
  });
  registerFileRoutes();
}

}  // namespace zv
