// Core files for the tests of the core-dump upload: a minimal ELF core built
// byte by byte (its process-information note naming a given process), and a
// real one that the kernel writes for a crashed copy of sleep, when the
// host's core pattern writes cores into the crashed process's directory.
#pragma once

#include <elf.h>
#include <link.h>
#include <signal.h>
#include <stddef.h>
#include <string.h>
#include <sys/procfs.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "tests/support/nv_test_util.h"

namespace nv_core {

// Where the parts of a built core lie, for tests that damage them.
struct layout {
  size_t note_segment = 0;  // offset of the program header of the notes
  size_t first_note = 0;    // the thread-status note
  size_t info_note = 0;     // the process-information note
  size_t process_name = 0;  // its pr_fname
};

inline void append_note(std::string *out, uint32_t type, const char *owner, const std::string &desc) {
  ElfW(Nhdr) note = {};
  note.n_namesz = static_cast<uint32_t>(strlen(owner) + 1);
  note.n_descsz = static_cast<uint32_t>(desc.size());
  note.n_type = type;
  out->append(reinterpret_cast<const char *>(&note), sizeof(note));
  std::string name(owner, note.n_namesz);
  name.resize((name.size() + 3) & ~size_t{3}, '\0');
  *out += name;
  *out += desc;
  out->resize((out->size() + 3) & ~size_t{3}, '\0');
}

// An ELF core of this machine's kind as the kernel lays it out: the header,
// one note segment holding a thread-status note and then the
// process-information note whose pr_fname is `process` (16 bytes at most,
// without NUL when it fills them), padded with other bytes to `size` when
// that is larger.
inline std::string MakeCoreFile(const std::string &process, size_t size = 0,
                                layout *where = nullptr) {
  layout at;
  ElfW(Ehdr) header = {};
  memcpy(header.e_ident, ELFMAG, SELFMAG);
  header.e_ident[EI_CLASS] = sizeof(void *) == 8 ? ELFCLASS64 : ELFCLASS32;
  header.e_ident[EI_DATA] =
      __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;
  header.e_ident[EI_VERSION] = EV_CURRENT;
  header.e_type = ET_CORE;
  header.e_version = EV_CURRENT;
  header.e_phoff = sizeof(header);
  header.e_ehsize = sizeof(header);
  header.e_phentsize = sizeof(ElfW(Phdr));
  header.e_phnum = 1;

  std::string notes;
  at.first_note = sizeof(header) + sizeof(ElfW(Phdr));
  append_note(&notes, NT_PRSTATUS, "CORE", std::string(sizeof(prstatus_t), '\x11'));
  at.info_note = at.first_note + notes.size();
  prpsinfo_t info = {};
  info.pr_pid = 4242;
  memcpy(info.pr_fname, process.data(), std::min(process.size(), sizeof(info.pr_fname)));
  at.process_name = at.info_note + sizeof(ElfW(Nhdr)) + 8 + offsetof(prpsinfo_t, pr_fname);
  append_note(&notes, NT_PRPSINFO, "CORE",
              std::string(reinterpret_cast<const char *>(&info), sizeof(info)));

  ElfW(Phdr) segment = {};
  segment.p_type = PT_NOTE;
  segment.p_offset = at.first_note;
  segment.p_filesz = notes.size();
  at.note_segment = sizeof(header);

  std::string out(reinterpret_cast<const char *>(&header), sizeof(header));
  out.append(reinterpret_cast<const char *>(&segment), sizeof(segment));
  out += notes;
  while (out.size() < size) out += static_cast<char>(out.size() * 7 % 251);
  if (where) *where = at;
  return out;
}

// Overwrites the bytes at offset with those of value.
template <typename T>
void Put(std::string *core, size_t offset, const T &value) {
  if (offset + sizeof(value) <= core->size()) memcpy(&(*core)[offset], &value, sizeof(value));
}

// The core that the kernel writes when a copy of sleep named `process` (in
// dir) is killed by SIGSEGV, read whole; "" when the host's core pattern
// sends cores elsewhere (a pipe to a handler, an absolute path) or none came.
inline std::string RealCoreFile(const std::string &dir, const std::string &process) {
  std::string pattern = nv_test::ReadFile("/proc/sys/kernel/core_pattern");
  if (pattern.empty() || pattern[0] == '|' || pattern.find('/') != std::string::npos) return "";
  const std::string program = dir + "/" + process;
  const std::string work = dir + "/crash-" + process;
  std::error_code failed;
  std::filesystem::copy_file("/bin/sleep", program,
                             std::filesystem::copy_options::overwrite_existing, failed);
  if (failed || mkdir(work.c_str(), 0700) != 0) return "";
  pid_t pid = fork();
  if (pid == 0) {
    rlimit unlimited = {RLIM_INFINITY, RLIM_INFINITY};
    if (setrlimit(RLIMIT_CORE, &unlimited) != 0 || chdir(work.c_str()) != 0) _exit(120);
    execl(program.c_str(), process.c_str(), "30", static_cast<char *>(nullptr));
    _exit(121);
  }
  if (pid < 0) return "";
  // Crashed once it runs the copy, not while still the forked test.
  nv_test::Eventually([&] { return nv_test::ReadFile("/proc/" + std::to_string(pid) + "/comm") ==
                                   process.substr(0, 15) + "\n"; });
  kill(pid, SIGSEGV);
  int status = 0;
  if (!nv_test::WaitChild(pid, &status, 10000) || !WIFSIGNALED(status) || !WCOREDUMP(status)) {
    return "";
  }
  for (const auto &entry : std::filesystem::directory_iterator(work)) {
    if (entry.is_regular_file()) return nv_test::ReadFile(entry.path());
  }
  return "";
}

}  // namespace nv_core
