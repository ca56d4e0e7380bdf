#include "shell/windows/process_group.h"

#include <utility>

#include "platform/sys_error.h"

namespace qk::shell {
namespace {

// The completion key of Interrupt's packet; the job's own messages carry the
// job's handle.
constexpr ULONG_PTR kInterruptKey = 1;

}  // namespace

Result<ProcessGroup> ProcessGroup::Make(ProcessGroupOptions opts) {
  HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
  if (!job) return Fail(platform::LastSysErr("CreateJobObjectW", ""));
  HANDLE port = ::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
  if (!port) {
    Error err = platform::LastSysErr("CreateIoCompletionPort", "");
    ::CloseHandle(job);
    return Fail(err);
  }
  ProcessGroup group(job, port, opts);

  JOBOBJECT_ASSOCIATE_COMPLETION_PORT link{};
  link.CompletionKey = job;
  link.CompletionPort = port;
  if (!::SetInformationJobObject(job, JobObjectAssociateCompletionPortInformation, &link, sizeof link)) {
    return Fail(platform::LastSysErr("SetInformationJobObject (completion port)", ""));
  }
  // A program of the group may still start one outside it on purpose (a
  // browser's crash reporter does); the window stays in the group.
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK;
  if (!::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    return Fail(platform::LastSysErr("SetInformationJobObject (limits)", ""));
  }
  return group;
}

ProcessGroup::ProcessGroup(ProcessGroup&& other) noexcept
    : job_(std::exchange(other.job_, nullptr)), port_(std::exchange(other.port_, nullptr)), opts_(other.opts_) {}

ProcessGroup& ProcessGroup::operator=(ProcessGroup&& other) noexcept {
  if (this != &other) {
    close();
    job_ = std::exchange(other.job_, nullptr);
    port_ = std::exchange(other.port_, nullptr);
    opts_ = other.opts_;
  }
  return *this;
}

ProcessGroup::~ProcessGroup() { close(); }

void ProcessGroup::close() {
  if (job_) ::CloseHandle(job_);
  if (port_) ::CloseHandle(port_);
  job_ = port_ = nullptr;
}

Result<void> ProcessGroup::Start(const std::wstring& program, const std::wstring& commandLine) {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  // No standard streams at all, rather than the system's choice of this
  // program's: a browser may print its command line, and the page's token
  // with it, on whatever it was given.
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = si.hStdOutput = si.hStdError = nullptr;
  PROCESS_INFORMATION pi{};
  std::wstring line = commandLine;  // CreateProcessW may write into it
  // Suspended until it is in the group, so nothing it starts escapes.
  if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr, &si,
                        &pi)) {
    return Fail(platform::LastSysErr("CreateProcessW", ""));
  }
  if (!::AssignProcessToJobObject(job_, pi.hProcess)) {
    Error err = platform::LastSysErr("AssignProcessToJobObject", "");
    ::TerminateProcess(pi.hProcess, 1);
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    return Fail(err);
  }
  ::ResumeThread(pi.hThread);
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return {};
}

bool ProcessGroup::Wait() {
  const auto recount = static_cast<DWORD>(opts_.recount.count());
  for (;;) {
    DWORD message = 0;
    ULONG_PTR key = 0;
    LPOVERLAPPED detail = nullptr;
    BOOL got = ::GetQueuedCompletionStatus(port_, &message, &key, &detail, recount);
    if (got && key == kInterruptKey) return false;
    // The last process may have gone with its message lost, and a message
    // of an earlier emptying may arrive after a new start: the count decides.
    if (got && message != JOB_OBJECT_MSG_ACTIVE_PROCESS_ZERO) continue;
    if (Running() == 0) return true;
  }
}

void ProcessGroup::Interrupt() { ::PostQueuedCompletionStatus(port_, 0, kInterruptKey, nullptr); }

int ProcessGroup::Running() const {
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
  if (!::QueryInformationJobObject(job_, JobObjectBasicAccountingInformation, &info, sizeof info, nullptr)) return 0;
  return static_cast<int>(info.ActiveProcesses);
}

bool ProcessGroup::Holds(HANDLE process) const {
  BOOL in = FALSE;
  return ::IsProcessInJob(process, job_, &in) && in;
}

}  // namespace qk::shell
