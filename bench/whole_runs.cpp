// SPDX-License-Identifier: GPL-2.0-or-later
// Whole runs as a user makes them: the kestrel program itself, started with
// --console, beside the peer tools a user would compare it with, in the same
// run on loopback, each timed as a whole process (wall clock, CPU and peak
// resident memory from wait4). Ratios are peer time / kestrel time: above 1,
// kestrel is faster.
//
//  send    one 64 MiB file to smtp-sink; curl uploads the same message encoded
//  get     one 64 MiB attachment from dovecot into the inbound; curl RETR with
//          munpack, and curl RETR alone
//  imap    the same over IMAP; curl's IMAP fetch with munpack, and alone
//  many    100 files of 4 KiB for 5 nodes in one run; curl, one connection
//          per message
//  links   a hub's outbound: per link a packet and 5 small files listed in its
//          flow file, all in the outbound; /REPORT's cost a file at 300 and
//          3000 links, a send's cost a message at 20 and 1000 links
//  split   one 64 MiB file sent whole and in 16 MiB pieces to smtp-sink
//  delayed 100 small files over a link of a 50 ms round trip (a delaying
//          proxy on loopback): to smtp-sink (PIPELINING) and to a private
//          Postfix (PIPELINING and CHUNKING); round trips a message, beside
//          curl, a connection each
//  idle    a polled IMAP receiving side in IDLE: delivery to file, CPU of a minute
//  imapdelay 100 small messages over IMAP through a 50 ms round trip: round
//          trips a message by the clock; curl fetching them over one
//          connection (fetching only, nothing removed)
//  silent  a server that accepts and never answers, NETTIMEOUT 8: CPU seconds
//  memory  peak RSS sending and getting a 256 MiB file, and joining it from
//          4 message/partial pieces
//  console the program built with the window, run with --console (a report,
//          a quiet get from an empty mailbox), beside kestrel-nox: wall time
//          and peak RSS
//
//  popdelay 100 small messages from dovecot through the delay proxy (a 50 ms
//          round trip): round trips a message, beside fetchmail (each message
//          to an MDA that drops it, then deleted)
//
// Usage: bench_whole_runs
// [send|split|get|imap|imapdelay|many|delayed|popdelay|links|hub|idle|silent|memory|console]...
//        (default: all)
// Build with -DCMAKE_BUILD_TYPE=Release for figures.

#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "mime/base64.h"
#include "support/delay_proxy.h"
#include "support/mail_servers.h"
#include "support/postfix_server.h"
#include "support/temp_dir.h"

namespace {

using namespace kestrel;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr const char* kSmtpSink = "/usr/sbin/smtp-sink";
constexpr const char* kCurl = "/usr/bin/curl";
constexpr const char* kFetchmail = "/usr/bin/fetchmail";
constexpr const char* kMunpack = "/usr/bin/munpack";
constexpr std::size_t kMiB = 1024 * 1024;
// Rounds of each comparison; the median is reported.
constexpr int kRounds = 5;
// Rounds of the short runs whose start-up is compared.
constexpr int kStartRounds = 40;

struct Measured {
  int status = -1;
  double wall = 0;  // seconds
  double cpu = 0;   // user + system seconds
  long rss_kib = 0;
};

double Seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

// Runs argv (a full path first) with `env` added to the environment and
// standard output and error thrown away.
// Starts argv (a full path first) with `env` added to the environment and
// standard output and error thrown away; Finish waits for it.
pid_t Start(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
            const std::string& directory = {}) {
  const pid_t child = fork();
  if (child == 0) {
    if (!directory.empty() && chdir(directory.c_str()) != 0) _exit(126);
    std::FILE* null = std::fopen("/dev/null", "w");
    if (null) {
      dup2(fileno(null), STDOUT_FILENO);
      dup2(fileno(null), STDERR_FILENO);
    }
    for (const std::string& entry : env) putenv(const_cast<char*>(entry.c_str()));
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  return child;
}

Measured Finish(pid_t child, Clock::time_point start) {
  Measured measured;
  int status = 0;
  rusage usage{};
  if (child < 0 || wait4(child, &status, 0, &usage) != child) return measured;
  measured.wall = std::chrono::duration<double>(Clock::now() - start).count();
  measured.cpu = Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
  measured.rss_kib = usage.ru_maxrss;
  measured.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return measured;
}

Measured Run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
             const std::string& directory = {}) {
  const auto start = Clock::now();
  return Finish(Start(argv, env, directory), start);
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

void WriteRandomFile(const std::string& path, std::size_t size, unsigned seed) {
  std::mt19937_64 generator(seed);
  std::ofstream out(path, std::ios::binary);
  std::string block(kMiB, '\0');
  for (std::size_t done = 0; done < size; done += block.size()) {
    for (std::size_t i = 0; i + 8 <= block.size(); i += 8) {
      const std::uint64_t value = generator();
      std::memcpy(block.data() + i, &value, 8);
    }
    out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), size - done)));
  }
}

// A message with `file` as its BASE64 attachment, CR LF line ends, as a
// gateway sends it.
void WriteMessage(const std::string& file, const std::string& name, const std::string& message) {
  std::ifstream in(file, std::ios::binary);
  std::ofstream out(message, std::ios::binary);
  out << "From: Gate <gate@example.org>\r\nTo: Node <node@example.org>\r\nSubject: bench\r\n"
         "Mime-Version: 1.0\r\nContent-type: Multipart/Mixed; boundary=Message-Boundary-1\r\n"
         "\r\n--Message-Boundary-1\r\nContent-type: text/plain; charset=US-ASCII\r\n"
         "Content-transfer-encoding: 7BIT\r\n\r\nbench\r\n\r\n--Message-Boundary-1\r\n"
         "Content-type: application/octet-stream; name="
      << name << "\r\nContent-transfer-encoding: BASE64\r\n\r\n";
  std::uint8_t block[mime::kBase64BlockBytes];
  char line[mime::kBase64LineChars];
  for (;;) {
    in.read(reinterpret_cast<char*>(block), sizeof block);
    const auto count = static_cast<std::size_t>(in.gcount());
    if (count > 0) {
      out.write(line, static_cast<std::streamsize>(mime::EncodeBase64Block(block, count, line)));
      out << "\r\n";
    }
    if (count < sizeof block) break;
  }
  out << "\r\n--Message-Boundary-1--\r\n";
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The program sits at the top of the build, beside the benchmarks' directory.
std::string ProgramPath() {
  std::error_code error;
  return (fs::read_symlink("/proc/self/exe", error).parent_path().parent_path() / "kestrel")
      .string();
}

// The console-only program of a build with the window.
std::string NoxProgramPath() {
  return (fs::path(ProgramPath()).parent_path() / "nox" / "kestrel").string();
}

// A FidoNet system and the program's home inside `dir`.
class World {
 public:
  explicit World(testing::TempDir& dir) : dir_(dir) {
    dir.MakeDir("home");
    dir.MakeDir("outbound");
    dir.MakeDir("inbound");
    dir.MakeDir("files");
    dir.Write("home/KESTREL.FLT", "@ALL\n");
  }

  // Sending to 127.0.0.1:smtp_port for nodes 2:236/100 to 2:236/(99 + nodes).
  void Configure(std::uint16_t smtp_port, std::uint16_t pop_port, int nodes, int timeout = 60) {
    std::string ini = "OURZONE 2\nOUTBOUND " + dir_.File("outbound") +
                      "\nHOST 127.0.0.1\nSMTPPORT " + std::to_string(smtp_port) +
                      "\nFROM Gate\nFROMEMAIL gate@example.org\nSENDPAUSE 0\nNETTIMEOUT " +
                      std::to_string(timeout) + "\nPOPSERVER 127.0.0.1\nPOPPORT " +
                      std::to_string(pop_port) +
                      "\nPOPUSERNAME fido\nPOPPASSWORD secret\nINBOUND " + dir_.File("inbound") +
                      "\nSAVEEMAIL " + dir_.MakeDir("saved") + "\n";
    for (int node = 0; node < nodes; ++node) {
      ini += "REDIRECT 2:236/" + std::to_string(100 + node) + " node" + std::to_string(node) +
             "@example.org Node\n";
    }
    dir_.Write("home/KESTREL.INI", ini);
  }

  Measured Kestrel(const std::string& command, const std::string& program = ProgramPath()) {
    return Run({program, "--console", command}, {"KESTREL_HOME=" + dir_.File("home")});
  }

  // The outbound name of node 2:236/n: net 236 = 00ec.
  std::string NodeBase(int node) const {
    char name[16];
    std::snprintf(name, sizeof name, "00ec%04x", 100 + node);
    return dir_.File("outbound/" + std::string(name));
  }

  // The inbound and the saved texts, emptied for the next round.
  void EmptyInbound() {
    for (const char* name : {"inbound", "saved"}) {
      for (const auto& entry : fs::directory_iterator(dir_.File(name))) fs::remove_all(entry);
    }
  }

 private:
  testing::TempDir& dir_;
};

class Sink {
 public:
  explicit Sink(testing::TempDir& dir) : port_(testing::FreeLoopbackPort()) {
    std::vector<std::string> argv = {kSmtpSink};
    if (geteuid() == 0) argv.insert(argv.end(), {"-u", "nobody"});
    argv.insert(argv.end(), {"127.0.0.1:" + std::to_string(port_), "256"});
    running_ = process_.Start(argv, false, dir.File("sink.log")) &&
               testing::ReadGreeting(port_, "220", std::chrono::seconds(10));
  }
  [[nodiscard]] bool running() const { return running_; }
  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] std::string url() const { return "smtp://127.0.0.1:" + std::to_string(port_); }

 private:
  std::uint16_t port_;
  testing::ChildProcess process_;
  bool running_ = false;
};

// An SMTP server that reads message data in bulk and keeps nothing, so that
// a client's own speed shows (smtp-sink reads line by line and is often the
// slower side on loopback).
class BulkSink {
 public:
  BulkSink() {
    listener_ = testing::ListenOnLoopback(8, port_);
    if (listener_ < 0) return;
    thread_ = std::thread([this] { Serve(); });
  }
  ~BulkSink() {
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    if (thread_.joinable()) thread_.join();
  }
  [[nodiscard]] bool running() const { return port_ != 0; }
  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] std::string url() const { return "smtp://127.0.0.1:" + std::to_string(port_); }

 private:
  void Serve() {
    for (;;) {
      const int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      Converse(fd);
      close(fd);
    }
  }
  static void Say(int fd, std::string_view text) { (void)!write(fd, text.data(), text.size()); }
  static void Converse(int fd) {
    Say(fd, "220 bulk sink\r\n");
    std::string pending;
    std::vector<char> buffer(1 << 20);
    bool in_data = false;
    for (;;) {
      const ssize_t got = read(fd, buffer.data(), buffer.size());
      if (got <= 0) return;
      pending.append(buffer.data(), static_cast<std::size_t>(got));
      for (;;) {
        if (in_data) {
          const std::size_t end = pending.find("\r\n.\r\n");
          if (end == std::string::npos) {
            // Keep only what may begin the end mark.
            if (pending.size() > 4) pending.erase(0, pending.size() - 4);
            break;
          }
          pending.erase(0, end + 5);
          in_data = false;
          Say(fd, "250 ok\r\n");
          continue;
        }
        const std::size_t line_end = pending.find("\r\n");
        if (line_end == std::string::npos) break;
        const std::string command = pending.substr(0, 4);
        pending.erase(0, line_end + 2);
        if (command == "DATA") {
          in_data = true;
          // The data starts after a line end of its own: "\r\n." can end it at once.
          pending.insert(0, "\r\n");
          Say(fd, "354 go\r\n");
        } else if (command == "QUIT") {
          Say(fd, "221 bye\r\n");
          return;
        } else {
          Say(fd, "250 ok\r\n");
        }
      }
    }
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

template <typename Server>
Measured CurlUpload(const Server& sink, const std::string& message) {
  return Run({kCurl, "-sS", sink.url(), "--mail-from", "gate@example.org", "--mail-rcpt",
              "node0@example.org", "--upload-file", message});
}

// Best and median of each side; the ratio is of the medians.
void PrintRow(const char* work, const std::vector<double>& ours, const char* peer,
              const std::vector<double>& theirs) {
  const double kestrel = Median(ours);
  const double peers = Median(theirs);
  std::printf("  %-44s kestrel %6.3f/%6.3f s   %-24s %6.3f/%6.3f s   ratio %5.2f\n", work,
              *std::min_element(ours.begin(), ours.end()), kestrel, peer,
              *std::min_element(theirs.begin(), theirs.end()), peers,
              kestrel > 0 ? peers / kestrel : 0);
}

template <typename Server>
void SendOneFile(testing::TempDir& dir, std::size_t mib, Server& sink, const char* peer) {
  if (!sink.running()) return (void)std::printf("send: %s did not start\n", peer);
  World world(dir);
  world.Configure(sink.port(), 1, 1);
  const std::string master = dir.File("files/send.bin");
  WriteRandomFile(master, mib * kMiB, 1);
  WriteMessage(master, "SEND.BIN", dir.File("files/send.eml"));
  const std::string packet = world.NodeBase(0) + ".out";
  std::vector<double> ours, theirs;
  for (int round = 0; round < kRounds; ++round) {
    fs::copy_file(master, packet, fs::copy_options::overwrite_existing);
    const Measured run = world.Kestrel("/SEND");
    if (run.status != 0 || fs::exists(packet)) return (void)std::printf("send: kestrel failed\n");
    ours.push_back(run.wall);
    theirs.push_back(CurlUpload(sink, dir.File("files/send.eml")).wall);
  }
  PrintRow(("send one " + std::to_string(mib) + " MiB file to " + peer).c_str(), ours,
           "curl (message encoded)", theirs);
}

// A 64 MiB file sent whole, and split into pieces under a 16 MiB limit, to
// the same sink in the same run.
template <typename Server>
void SendSplit(testing::TempDir& dir, Server& sink, const char* peer) {
  if (!sink.running()) return (void)std::printf("split: %s did not start\n", peer);
  World world(dir);
  world.Configure(sink.port(), 1, 1);
  WriteRandomFile(dir.File("files/split.bin"), 64 * kMiB, 5);
  const std::string packet = world.NodeBase(0) + ".out";
  const std::string ini = ReadFile(dir.File("home/KESTREL.INI"));
  std::vector<double> whole, pieces;
  for (int round = 0; round < kRounds; ++round) {
    for (const bool split : {false, true}) {
      std::ofstream(dir.File("home/KESTREL.INI"), std::ios::binary)
          << ini << (split ? "MAXMESSAGESIZE 16777216\n" : "");
      fs::copy_file(dir.File("files/split.bin"), packet, fs::copy_options::overwrite_existing);
      const Measured run = world.Kestrel("/SEND");
      if (run.status != 0 || fs::exists(packet))
        return (void)std::printf("split: kestrel failed\n");
      (split ? pieces : whole).push_back(run.wall);
    }
  }
  std::printf("  %-44s kestrel %6.3f/%6.3f s   in 16 MiB pieces %6.3f/%6.3f s   ratio %5.2f\n",
              ("send one 64 MiB file to " + std::string(peer)).c_str(),
              *std::min_element(whole.begin(), whole.end()), Median(whole),
              *std::min_element(pieces.begin(), pieces.end()), Median(pieces),
              Median(pieces) / Median(whole));
}

void GetOneFile(testing::TempDir& dir, std::size_t mib, bool imap) {
  testing::Pop3Server server;
  if (!server.running()) return (void)std::printf("get: dovecot did not start\n");
  World world(dir);
  world.Configure(1, server.port(), 1);
  if (imap) {
    std::ofstream(dir.File("home/KESTREL.INI"), std::ios::app)
        << "IMAPSERVER 127.0.0.1\nIMAPPORT " << server.imap_port()
        << "\nIMAPUSERNAME fido\nIMAPPASSWORD secret\n";
  }
  const std::string master = dir.File("files/get.bin");
  WriteRandomFile(master, mib * kMiB, 2);
  WriteMessage(master, "GET.BIN", dir.File("files/get.eml"));
  const std::string mail = ReadFile(dir.File("files/get.eml"));
  const std::string url =
      imap ? "imap://fido:secret@127.0.0.1:" + std::to_string(server.imap_port()) +
                 "/INBOX;MAILINDEX=1"
           : "pop3://fido:secret@127.0.0.1:" + std::to_string(server.port()) + "/1";
  const std::string unpacked = dir.MakeDir("unpacked");
  std::vector<double> ours, with_munpack, bare;
  for (int round = 0; round < kRounds; ++round) {
    world.EmptyInbound();
    server.AddMessage(mail);
    const Measured run = world.Kestrel("/GET");
    if (run.status != 0 || !fs::exists(dir.File("inbound/GET.BIN"))) {
      return (void)std::printf("get: kestrel failed\n");
    }
    ours.push_back(run.wall);
    server.AddMessage(mail);
    fs::remove_all(unpacked);
    fs::create_directory(unpacked);
    const Measured fetch = Run({kCurl, "-sS", url, "-o", dir.File("files/fetched.eml")});
    const Measured unpack = Run({kMunpack, "-q", dir.File("files/fetched.eml")}, {}, unpacked);
    with_munpack.push_back(fetch.wall + unpack.wall);
    bare.push_back(Run({kCurl, "-sS", url, "-o", dir.File("files/fetched.eml")}).wall);
    // The message curl read stays: take it away for the next round.
    if (imap) {
      (void)server.ImapClient("imap.store('1:*', '+FLAGS', '\\\\Deleted')\nimap.expunge()");
    } else {
      Run({kCurl, "-sS", "-X", "DELE", "-I", url});
    }
  }
  const std::string work = "get one " + std::to_string(mib) + " MiB attachment from dovecot" +
                           (imap ? " over IMAP" : "");
  PrintRow(work.c_str(), ours, imap ? "curl IMAP fetch + munpack" : "curl RETR + munpack",
           with_munpack);
  PrintRow("", ours, imap ? "curl IMAP fetch alone" : "curl RETR alone", bare);
}

// Small messages from a distant IMAP server: what counts is how often the
// client waits for an answer, so the proxy holds every byte 25 ms each way
// and the round trips are counted by the clock.
void ImapOverDelay(testing::TempDir& dir) {
  constexpr int kMessages = 100;
  constexpr auto kDelay = std::chrono::milliseconds(25);
  constexpr double kRoundTrip = 0.050;
  testing::Pop3Server server;
  if (!server.running()) return (void)std::printf("imapdelay: dovecot did not start\n");
  testing::DelayProxy proxy(server.imap_port(), kDelay);
  if (!proxy.running()) return (void)std::printf("imapdelay: the proxy did not start\n");
  World world(dir);
  world.Configure(1, server.port(), 1);
  std::ofstream(dir.File("home/KESTREL.INI"), std::ios::app)
      << "IMAPSERVER 127.0.0.1\nIMAPPORT " << proxy.port()
      << "\nIMAPUSERNAME fido\nIMAPPASSWORD secret\n";
  std::vector<std::string> mails;
  for (int i = 0; i < kMessages; ++i) {
    const std::string file = dir.File("files/small.bin");
    WriteRandomFile(file, 4096, 10 + static_cast<unsigned>(i));
    WriteMessage(file, "SMALL" + std::to_string(i) + ".BIN", dir.File("files/small.eml"));
    mails.push_back(ReadFile(dir.File("files/small.eml")));
  }
  for (const std::string& mail : mails) server.AddMessage(mail);
  const Measured ours = world.Kestrel("/GET");
  std::size_t arrived = 0;
  for (const auto& entry : fs::directory_iterator(dir.File("inbound"))) {
    arrived += entry.is_regular_file();
  }
  if (ours.status != 0 || arrived != kMessages) {
    return (void)std::printf("imapdelay: kestrel failed (%zu files)\n", arrived);
  }
  for (const std::string& mail : mails) server.AddMessage(mail);
  std::vector<std::string> curl = {kCurl, "-sS"};
  const std::string base =
      "imap://fido:secret@127.0.0.1:" + std::to_string(proxy.port()) + "/INBOX;MAILINDEX=";
  for (int i = 1; i <= kMessages; ++i) {
    curl.insert(curl.end(),
                {base + std::to_string(i), "-o", dir.File("files/" + std::to_string(i))});
  }
  const Measured theirs = Run(curl);
  std::printf("  %-44s kestrel %6.2f s %5.2f round trips/msg   curl fetch only %6.2f s %5.2f\n",
              "get 100 small messages, IMAP, 50 ms RTT", ours.wall,
              ours.wall / kRoundTrip / kMessages, theirs.wall,
              theirs.wall / kRoundTrip / kMessages);
}

void ManySmallFiles(testing::TempDir& dir) {
  constexpr int kNodes = 5;
  constexpr int kFilesPerNode = 20;
  constexpr std::size_t kFileBytes = 4096;
  Sink sink(dir);
  if (!sink.running()) return (void)std::printf("many: smtp-sink did not start\n");
  World world(dir);
  world.Configure(sink.port(), 1, kNodes);
  std::vector<std::string> messages;
  for (int i = 0; i < kNodes * kFilesPerNode; ++i) {
    const std::string file = dir.File("files/small" + std::to_string(i) + ".bin");
    WriteRandomFile(file, kFileBytes, 100 + static_cast<unsigned>(i));
    messages.push_back(file + ".eml");
    WriteMessage(file, "SMALL.BIN", messages.back());
  }
  std::vector<double> ours, theirs;
  for (int round = 0; round < kRounds; ++round) {
    for (int node = 0; node < kNodes; ++node) {
      std::string flow;
      for (int f = 0; f < kFilesPerNode; ++f) {
        const int i = node * kFilesPerNode + f;
        const std::string copy = dir.File("outbound/s" + std::to_string(i) + ".bin");
        fs::copy_file(dir.File("files/small" + std::to_string(i) + ".bin"), copy,
                      fs::copy_options::overwrite_existing);
        flow += "^" + copy + "\n";
      }
      std::ofstream(world.NodeBase(node) + ".flo", std::ios::binary) << flow;
    }
    const Measured run = world.Kestrel("/SEND");
    if (run.status != 0 || fs::exists(world.NodeBase(0) + ".flo")) {
      return (void)std::printf("many: kestrel failed\n");
    }
    ours.push_back(run.wall);
    const auto start = Clock::now();
    for (const std::string& message : messages) CurlUpload(sink, message);
    theirs.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  PrintRow("100 files of 4 KiB for 5 nodes", ours, "curl, a connection each", theirs);
}

// 100 files of 1 KiB for 5 nodes through a proxy that holds each direction
// for 25 ms: the run's wall time in round trips a message.
void DelayedLink(testing::TempDir& dir) {
  constexpr auto kDelay = std::chrono::milliseconds(25);
  constexpr double kRoundTrip = 0.050;
  constexpr int kNodes = 5;
  constexpr int kFilesPerNode = 20;
  constexpr int kFiles = kNodes * kFilesPerNode;
  constexpr int kCurlMessages = 10;  // curl is slow here: fewer messages, per message
  constexpr std::size_t kFileBytes = 1024;
  World world(dir);
  for (int i = 0; i < kFiles; ++i) {
    const std::string file = dir.File("files/small" + std::to_string(i) + ".bin");
    WriteRandomFile(file, kFileBytes, 300 + static_cast<unsigned>(i));
  }
  WriteMessage(dir.File("files/small0.bin"), "SMALL.BIN", dir.File("files/small.eml"));
  const auto per_message = [&](std::uint16_t port) {
    testing::DelayProxy proxy(port, kDelay);
    if (!proxy.running()) return -1.0;
    world.Configure(proxy.port(), 1, kNodes);
    for (int node = 0; node < kNodes; ++node) {
      std::string flow;
      for (int f = 0; f < kFilesPerNode; ++f) {
        const int i = node * kFilesPerNode + f;
        const std::string copy = dir.File("outbound/d" + std::to_string(i) + ".bin");
        fs::copy_file(dir.File("files/small" + std::to_string(i) + ".bin"), copy,
                      fs::copy_options::overwrite_existing);
        flow += "^" + copy + "\n";
      }
      std::ofstream(world.NodeBase(node) + ".flo", std::ios::binary) << flow;
    }
    const Measured run = world.Kestrel("/SEND");
    if (run.status != 0 || fs::exists(world.NodeBase(0) + ".flo")) return -1.0;
    return run.wall / kRoundTrip / kFiles;
  };
  const auto curl_per_message = [&](std::uint16_t port) {
    testing::DelayProxy proxy(port, kDelay);
    const std::string url = "smtp://127.0.0.1:" + std::to_string(proxy.port());
    const auto start = Clock::now();
    for (int i = 0; i < kCurlMessages; ++i) {
      Run({kCurl, "-sS", url, "--mail-from", "gate@example.org", "--mail-rcpt", "node0@example.org",
           "--upload-file", dir.File("files/small.eml")});
    }
    return std::chrono::duration<double>(Clock::now() - start).count() / kRoundTrip / kCurlMessages;
  };
  std::printf(
      "delayed: %d files of 1 KiB for %d nodes over a 50 ms round trip, round trips a "
      "message (wall time / 0.05 s / messages):\n",
      kFiles, kNodes);
  Sink sink(dir);
  if (sink.running()) {
    std::printf(
        "  smtp-sink (PIPELINING)            kestrel %5.2f   curl, a connection each %5.2f\n",
        per_message(sink.port()), curl_per_message(sink.port()));
  }
  testing::PostfixServer postfix;
  if (postfix.running()) {
    std::printf(
        "  Postfix (PIPELINING, CHUNKING)    kestrel %5.2f   curl, a connection each %5.2f\n",
        per_message(postfix.port()), curl_per_message(postfix.port()));
  } else {
    std::printf("  Postfix did not start (it needs root)\n");
  }
}

// A hub's outbound of `links` links: a packet and five small files each, the
// files listed with "^" in the link's flow file, everything in the outbound.
void WriteHubOutbound(testing::TempDir& dir, World& world, int links) {
  constexpr int kFilesPerLink = 5;
  for (const auto& entry : fs::directory_iterator(dir.File("outbound"))) fs::remove_all(entry);
  const std::string small(1024, 's');
  for (int node = 0; node < links; ++node) {
    const std::string base = world.NodeBase(node);
    std::ofstream(base + ".out", std::ios::binary) << std::string(512, 'p');
    std::string flow;
    for (int f = 0; f < kFilesPerLink; ++f) {
      const std::string file =
          dir.File("outbound/h" + std::to_string(node) + "_" + std::to_string(f) + ".bin");
      std::ofstream(file, std::ios::binary) << small;
      flow += "^" + file + "\n";
    }
    std::ofstream(base + ".flo", std::ios::binary) << flow;
  }
  // On disk before the run: its own syncs would otherwise wait for these.
  ::sync();
}

// Milliseconds of wall clock and of CPU a unit (a file, a message) of each round.
struct PerUnit {
  std::vector<double> wall;
  std::vector<double> cpu;
  [[nodiscard]] bool failed() const { return wall.empty(); }
};

void AddRound(PerUnit& each, const Measured& run, int units) {
  each.wall.push_back(run.wall * 1000 / units);
  each.cpu.push_back(run.cpu * 1000 / units);
}

// /REPORT (the whole Check report) at `links` links, a file.
PerUnit HubReport(testing::TempDir& dir, World& world, int links) {
  world.Configure(1, 1, links);
  WriteHubOutbound(dir, world, links);
  PerUnit each;
  for (int round = 0; round < kRounds; ++round) {
    const Measured run = world.Kestrel("/REPORT");
    if (run.status != 0) return {};
    AddRound(each, run, links * 6);
  }
  return each;
}

// A send to the first `redirected` of `links` links, everything they have, a
// message.
PerUnit HubSend(testing::TempDir& dir, World& world, const BulkSink& sink, int links,
                int redirected, int rounds) {
  world.Configure(sink.port(), 1, redirected);
  PerUnit each;
  for (int round = 0; round < rounds; ++round) {
    WriteHubOutbound(dir, world, links);
    const Measured run = world.Kestrel("/SEND");
    if (run.status != 0 || fs::exists(world.NodeBase(redirected - 1) + ".flo")) return {};
    AddRound(each, run, redirected * 6);
  }
  return each;
}

void HubOutbound(testing::TempDir& dir) {
  BulkSink sink;
  if (!sink.running()) return (void)std::printf("links: the sink did not start\n");
  World world(dir);
  // Wall clock waits for the disk's syncs, which other work on the machine
  // slows; the CPU shows the program's own cost.
  const auto row = [](const char* what, int small_links, const PerUnit& small, int large_links,
                      const PerUnit& large) {
    if (small.failed() || large.failed()) return (void)std::printf("  %s: kestrel failed\n", what);
    std::printf(
        "  %-30s %4d links %6.3f ms (CPU %6.3f), %4d links %6.3f ms (CPU %6.3f): "
        "%.2f x, CPU %.2f x\n",
        what, small_links, Median(small.wall), Median(small.cpu), large_links, Median(large.wall),
        Median(large.cpu), Median(large.wall) / Median(small.wall),
        Median(large.cpu) / Median(small.cpu));
  };
  const PerUnit report_small = HubReport(dir, world, 300);
  const PerUnit report_large = HubReport(dir, world, 3000);
  row("/REPORT, a file", 300, report_small, 3000, report_large);
  const PerUnit send_small = HubSend(dir, world, sink, 20, 20, kRounds);
  const PerUnit send_large = HubSend(dir, world, sink, 1000, 1000, 3);
  row("/SEND, a message", 20, send_small, 1000, send_large);
  // The same 120 messages out of a 1000-link outbound: the outbound's size
  // apart from the length of the run.
  const PerUnit send_few = HubSend(dir, world, sink, 1000, 20, kRounds);
  row("/SEND, 20 links redirected", 20, send_small, 1000, send_few);
}

// A hub's mailbox: `count` messages, each a 4 KiB attachment behind a head
// of the size providers write.
void AddHubMessages(testing::TempDir& dir, testing::Pop3Server& server, int count) {
  std::string head = "From: Gate <gate@example.org>\r\nTo: Node <node@example.org>\r\n";
  for (int hop = 0; hop < 30; ++hop) {
    head += "Received: from relay" + std::to_string(hop) +
            ".example.net (relay.example.net [192.0.2.1]) by mx.example.org with ESMTPS id "
            "4Xy7Z2abcd; Mon, 7 Dec 2026 19:00:00 +0000\r\n";
  }
  for (int i = 0; i < count; ++i) {
    const std::string file = dir.File("files/hub.bin");
    WriteRandomFile(file, 4096, 200 + static_cast<unsigned>(i));
    WriteMessage(file, "H" + std::to_string(i) + ".PKT", dir.File("files/hub.eml"));
    server.AddMessage(head + ReadFile(dir.File("files/hub.eml")));
  }
}

// A hub's mailbox taken in one run; the milliseconds a message.
double HubRun(testing::TempDir& dir, World& world, testing::Pop3Server& server, int count) {
  AddHubMessages(dir, server, count);
  const Measured run = world.Kestrel("/GET");
  if (run.status != 0 || !fs::exists(dir.File("inbound/H0.PKT"))) return -1;
  return run.wall * 1000 / count;
}

void HubMailbox(testing::TempDir& dir) {
  testing::Pop3Server server;
  if (!server.running()) return (void)std::printf("hub: dovecot did not start\n");
  World world(dir);
  world.Configure(1, server.port(), 1);
  std::vector<double> small, waiting;
  for (int round = 0; round < kRounds; ++round) {
    world.EmptyInbound();
    small.push_back(HubRun(dir, world, server, 300));
  }
  for (int i = 0; i < 20000; ++i) {
    std::ofstream(dir.File("inbound/w" + std::to_string(i) + ".pkt")) << "x";
  }
  std::vector<double> empty;
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < 100; ++i) fs::remove(dir.File("inbound/H" + std::to_string(i) + ".PKT"));
    waiting.push_back(HubRun(dir, world, server, 100));
  }
  for (int round = 0; round < kRounds; ++round) {
    world.EmptyInbound();
    empty.push_back(HubRun(dir, world, server, 100));
  }
  std::printf("  %-44s kestrel %6.2f/%6.2f ms a message\n", "300 small messages from dovecot",
              *std::min_element(small.begin(), small.end()), Median(small));
  std::printf("  %-44s kestrel %6.2f/%6.2f ms a message, %.2f x an empty inbound (%.2f ms)\n",
              "100 of them, 20,000 files waiting",
              *std::min_element(waiting.begin(), waiting.end()), Median(waiting),
              Median(waiting) / Median(empty), Median(empty));
}

// Round trips a message over a link of kLinkRoundTrip: 100 small messages
// from dovecot through the delay proxy, wall time / round trip / messages.
constexpr auto kLinkRoundTrip = std::chrono::milliseconds(50);
constexpr int kDelayedMessages = 100;

void DelayedMailbox(testing::TempDir& dir) {
  testing::Pop3Server server;
  if (!server.running()) return (void)std::printf("popdelay: dovecot did not start\n");
  testing::DelayProxy proxy(server.port(), kLinkRoundTrip / 2);
  World world(dir);
  world.Configure(1, proxy.port(), 1);
  std::vector<double> trips;
  for (int round = 0; round < kRounds; ++round) {
    world.EmptyInbound();
    const double ms = HubRun(dir, world, server, kDelayedMessages);
    if (ms < 0) return (void)std::printf("popdelay: kestrel failed\n");
    trips.push_back(ms / static_cast<double>(kLinkRoundTrip.count()));
  }
  // fetchmail over the same link, each message handed to an MDA that drops
  // it, deleted once handed over; no TLS, as the server offers none.
  const std::string rc = dir.File("fetchmailrc");
  std::ofstream(rc) << "poll 127.0.0.1 protocol pop3 port " << proxy.port()
                    << " auth password\n  user fido password secret sslproto ''\n"
                    << "  fetchall mda \"/bin/sh -c 'cat >/dev/null'\"\n";
  fs::permissions(rc, fs::perms::owner_read | fs::perms::owner_write);
  std::vector<double> theirs;
  for (int round = 0; round < kRounds; ++round) {
    AddHubMessages(dir, server, kDelayedMessages);
    const Measured run = Run({kFetchmail, "--nosyslog", "-f", rc, "-i", dir.File("fetchids")},
                             {"HOME=" + dir.path(), "FETCHMAILHOME=" + dir.path()});
    if (run.status != 0 || !server.RemainingMessages().empty()) {
      return (void)std::printf("popdelay: fetchmail failed (status %d)\n", run.status);
    }
    theirs.push_back(run.wall * 1000 / kDelayedMessages /
                     static_cast<double>(kLinkRoundTrip.count()));
  }
  std::printf("  %-44s kestrel %6.2f/%6.2f round trips a message   fetchmail %6.2f/%6.2f\n",
              "100 small messages over a 50 ms round trip",
              *std::min_element(trips.begin(), trips.end()), Median(trips),
              *std::min_element(theirs.begin(), theirs.end()), Median(theirs));
}

// A receiving side that polls an IMAP mailbox waits in IDLE: how soon a
// delivered message is a file in the inbound, and the CPU of a minute's wait.
void ImapIdle(testing::TempDir& dir) {
  constexpr int kIdleSeconds = 60;
  testing::Pop3Server server;
  if (!server.running()) return (void)std::printf("idle: dovecot did not start\n");
  World world(dir);
  world.Configure(1, server.port(), 1);
  std::ofstream(dir.File("home/KESTREL.INI"), std::ios::app)
      << "IMAPSERVER 127.0.0.1\nIMAPPORT " << server.imap_port()
      << "\nIMAPUSERNAME fido\nIMAPPASSWORD secret\n";
  WriteRandomFile(dir.File("files/idle.bin"), 4096, 9);
  WriteMessage(dir.File("files/idle.bin"), "IDLE.PKT", dir.File("files/idle.eml"));
  const auto start = Clock::now();
  const pid_t child =
      Start({ProgramPath(), "--console", "/CHECK:60"}, {"KESTREL_HOME=" + dir.File("home")});
  std::this_thread::sleep_for(std::chrono::seconds(3));  // logged in, idling
  const auto delivered = Clock::now();
  server.AddMessage(ReadFile(dir.File("files/idle.eml")));
  while (!fs::exists(dir.File("inbound/IDLE.PKT")) &&
         Clock::now() - delivered < std::chrono::seconds(30)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const double latency = std::chrono::duration<double>(Clock::now() - delivered).count();
  std::this_thread::sleep_for(std::chrono::seconds(kIdleSeconds));
  kill(child, SIGTERM);
  const Measured run = Finish(child, start);
  std::printf("  %-44s kestrel %6.3f s from delivery to file, %.4f s CPU in %.0f s\n",
              "IMAP IDLE while polling", latency, run.cpu, run.wall);
}

void SilentServer(testing::TempDir& dir) {
  std::uint16_t port = 0;
  const int listener = testing::ListenOnLoopback(1, port);
  if (listener < 0) return (void)std::printf("silent: no listener\n");
  World world(dir);
  world.Configure(port, 1, 1, 8);
  WriteRandomFile(world.NodeBase(0) + ".out", 1000, 3);
  const Measured run = world.Kestrel("/SEND");
  close(listener);
  std::printf("  %-44s kestrel %7.3f s wall, %.4f s CPU (status %d)\n",
              "a silent server, NETTIMEOUT 8", run.wall, run.cpu, run.status);
}

// The message cut at line ends into `count` message/partial pieces (RFC 2046
// 5.2.2), as a splitting sender makes them; the paths of the pieces.
std::vector<std::string> WritePieces(const std::string& message, int count, testing::TempDir& dir) {
  const std::uint64_t size = fs::file_size(message);
  std::ifstream in(message, std::ios::binary);
  std::vector<std::string> pieces;
  std::string line;
  for (int number = 1; number <= count; ++number) {
    pieces.push_back(dir.File("files/piece" + std::to_string(number) + ".eml"));
    std::ofstream out(pieces.back(), std::ios::binary);
    out << "From: Gate <gate@example.org>\r\nTo: Node <node@example.org>\r\nSubject: bench ("
        << number << "/" << count << ")\r\nMime-Version: 1.0\r\n"
        << "Content-type: message/partial; id=\"bench@example.org\"; number=" << number
        << "; total=" << count << "\r\n\r\n";
    const auto end = static_cast<std::streamoff>(size * static_cast<std::uint64_t>(number) /
                                                 static_cast<std::uint64_t>(count));
    while (in.tellg() >= 0 && in.tellg() < end && std::getline(in, line)) out << line << '\n';
  }
  return pieces;
}

void PeakMemory(testing::TempDir& dir) {
  constexpr std::size_t kMiBs = 256;
  Sink sink(dir);
  testing::Pop3Server server;
  if (!sink.running() || !server.running()) return (void)std::printf("memory: no servers\n");
  World world(dir);
  world.Configure(sink.port(), server.port(), 1);
  const std::string master = dir.File("files/big.bin");
  WriteRandomFile(master, kMiBs * kMiB, 4);
  fs::copy_file(master, world.NodeBase(0) + ".out", fs::copy_options::overwrite_existing);
  const Measured sent = world.Kestrel("/SEND");
  WriteMessage(master, "BIG.BIN", dir.File("files/big.eml"));
  server.AddMessage(ReadFile(dir.File("files/big.eml")));
  const Measured got = world.Kestrel("/GET");
  std::printf("  %-44s send %5.1f MiB, get %5.1f MiB (status %d, %d)\n",
              "peak RSS, 256 MiB each way", static_cast<double>(sent.rss_kib) / 1024,
              static_cast<double>(got.rss_kib) / 1024, sent.status, got.status);
  world.EmptyInbound();
  for (const std::string& piece : WritePieces(dir.File("files/big.eml"), 4, dir)) {
    server.AddMessageFile(piece);
    fs::remove(piece);
  }
  fs::remove(dir.File("files/big.eml"));
  const Measured joined = world.Kestrel("/GET");
  std::printf("  %-44s get %5.1f MiB (status %d)\n", "peak RSS, 256 MiB joined from 4 pieces",
              static_cast<double>(joined.rss_kib) / 1024, joined.status);
}

// What a cron run costs with the window package installed rather than
// kestrel-nox: the same console work from both programs, taking turns.
void ConsoleOfWindowBuild(testing::TempDir& dir) {
  if (!fs::exists(NoxProgramPath())) return (void)std::printf("console: no kestrel-nox built\n");
  testing::Pop3Server server;
  if (!server.running()) return (void)std::printf("console: dovecot did not start\n");
  World world(dir);
  world.Configure(1, server.port(), 1);
  for (const char* command : {"/REPORT", "/GET /QUIET"}) {
    std::vector<double> wall[2], rss[2];
    for (int round = 0; round < kStartRounds; ++round) {
      for (int nox = 0; nox < 2; ++nox) {
        const Measured run = world.Kestrel(command, nox ? NoxProgramPath() : ProgramPath());
        if (run.status != 0) return (void)std::printf("console: %s failed\n", command);
        wall[nox].push_back(run.wall * 1000);
        rss[nox].push_back(static_cast<double>(run.rss_kib) / 1024);
      }
    }
    std::printf("  %-44s window build %6.2f ms %5.1f MiB   kestrel-nox %6.2f ms %5.1f MiB\n",
                ("console run " + std::string(command)).c_str(), Median(wall[0]), Median(rss[0]),
                Median(wall[1]), Median(rss[1]));
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> wanted(argv + 1, argv + argc);
  if (wanted.empty())
    wanted = {"send",     "split", "get", "imap", "imapdelay", "many",   "delayed",
              "popdelay", "links", "hub", "idle", "silent",    "memory", "console"};
#ifndef __OPTIMIZE__
  std::printf("(unoptimized build: configure with -DCMAKE_BUILD_TYPE=Release for figures)\n");
#endif
  if (!fs::exists(ProgramPath())) {
    std::fprintf(stderr, "the program is not built: %s\n", ProgramPath().c_str());
    return 1;
  }
  std::printf(
      "Whole runs on loopback, best/median of %d rounds (ratio of medians: peer / kestrel):\n",
      kRounds);
  for (const std::string& what : wanted) {
    testing::TempDir dir;
    if (what == "send") {
      Sink sink(dir);
      SendOneFile(dir, 64, sink, "smtp-sink");
      BulkSink bulk;
      SendOneFile(dir, 64, bulk, "a bulk-reading sink");
    }
    if (what == "get") GetOneFile(dir, 64, false);
    if (what == "imap") GetOneFile(dir, 64, true);
    if (what == "imapdelay") ImapOverDelay(dir);
    if (what == "many") ManySmallFiles(dir);
    if (what == "delayed") DelayedLink(dir);
    if (what == "links") HubOutbound(dir);
    if (what == "hub") HubMailbox(dir);
    if (what == "popdelay") DelayedMailbox(dir);
    if (what == "idle") ImapIdle(dir);
    if (what == "split") {
      Sink sink(dir);
      SendSplit(dir, sink, "smtp-sink");
    }
    if (what == "silent") SilentServer(dir);
    if (what == "memory") PeakMemory(dir);
    if (what == "console") ConsoleOfWindowBuild(dir);
  }
  return 0;
}
