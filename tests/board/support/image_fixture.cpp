#include "tests/board/support/image_fixture.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

extern char** environ;

namespace image_fixture {
namespace {

const std::string source_dir = LOADER_SOURCE_DIR;
const std::string target_dir = LOADER_TARGET_DIR;
const std::string work_dir = LOADER_TEST_WORK_DIR;

// mkdir -p.
void make_dirs(const std::string& path) {
  for (size_t slash = path.find('/', 1); ; slash = path.find('/', slash + 1)) {
    mkdir(path.substr(0, slash).c_str(), 0755);
    if (slash == std::string::npos) break;
  }
}

// The running test's folder: <suite>.<test>, with the slashes of parameterised names made safe.
std::string test_dir() {
  const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
  std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "no-test";
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  return work_dir + "/" + name;
}

MadeImage run_mkimage(const std::string& name, std::vector<std::string> args,
                      const std::vector<std::string>& options) {
  MadeImage made;
  made.dir = test_dir() + "/" + name;
  make_dirs(made.dir);
  std::vector<std::string> argv = {source_dir + "/tools/mkimage", "--target-dir", target_dir,
                                   "-o", made.dir};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.insert(argv.end(), args.begin(), args.end());
  if (run_program(argv, made.output) != 0) return made;
  made.bin = made.dir + "/loader.bin";
  made.elf = made.dir + "/loader.elf";
  made.link_elf = made.dir + "/loader-link.elf";
  made.stream = made.dir + "/stream.lzma";
  std::string error;
  if (!board::load_image(made.bin, true, made.image, error) ||
      !board::load_symbols(made.link_elf, made.symbols, error)) {
    made.output += error;
    return made;
  }
  made.ok = true;
  return made;
}

}  // namespace

uint32_t MadeImage::symbol(const char* name) const {
  std::optional<uint32_t> value = symbols.value(name);
  EXPECT_TRUE(value.has_value()) << "no symbol " << name << " in " << link_elf;
  return value.value_or(0);
}

std::vector<std::string> stub_with_line(uint32_t line) {
  if (line == LOADER_CACHE_LINE) return {};
  return {"--target-dir", target_dir + "/cache-line-" + std::to_string(line)};
}

std::string demo_kernel() {
  std::string path = target_dir + "/kernel/demo_kernel.bin";
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? path : "";
}

MadeImage make_image(const std::string& name, const std::string& kernel,
                     const std::vector<std::string>& options) {
  return run_mkimage(name, {kernel}, options);
}

MadeImage make_image_from_stream(const std::string& name, const std::vector<uint8_t>& stream,
                                 const std::vector<std::string>& options) {
  std::string path = write_file(name + ".lzma", stream);
  // Linked as it is, without mkimage's decode check: the tests boot damaged data on purpose.
  std::vector<std::string> unchecked = options;
  unchecked.push_back("--no-decode-check");
  return run_mkimage(name, {"--stream", path}, unchecked);
}

std::string success_wire() {
  return "Decompressing kernel... done!\n\r" + transcripts::start_wire(LOADER_KERNEL_ADDR);
}

uint32_t probe_return_offset(const std::vector<uint8_t>& image) {
  for (size_t i = 0; i + 4 <= image.size() && i < 1024; i += 4) {
    uint32_t word = uint32_t(image[i]) << 24 | image[i + 1] << 16 | image[i + 2] << 8 | image[i + 3];
    if (word == BAL_TO_NEXT_BUT_ONE) return uint32_t(i + 8);
  }
  ADD_FAILURE() << "no bal .+8 in startup";
  return 0;
}

std::vector<uint8_t> stream_header(uint8_t properties, uint32_t dictionary, uint64_t size) {
  std::vector<uint8_t> header = {properties};
  for (int i = 0; i < 4; i++) header.push_back(uint8_t(dictionary >> (8 * i)));
  for (int i = 0; i < 8; i++) header.push_back(uint8_t(size >> (8 * i)));
  return header;
}

std::string write_file(const std::string& name, const std::vector<uint8_t>& bytes) {
  std::string dir = test_dir();
  make_dirs(dir);
  std::string path = dir + "/" + name;
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              std::streamsize(bytes.size()));
  return path;
}

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

int run_program(const std::vector<std::string>& argv, std::string& output) {
  output.clear();
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  if (spawned != 0) {
    close(pipe_fds[0]);
    output = "cannot run " + argv[0];
    return -1;
  }
  char buffer[4096];
  for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;) output.append(buffer, size_t(n));
  close(pipe_fds[0]);
  int status;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace image_fixture
