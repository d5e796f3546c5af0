#include "tests/support/child_process.h"

#include <algorithm>

#include "tests/support/test_support.h"

namespace m4atest {
namespace {

std::string WithoutCr(std::string text) {
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    return text;
}

}  // namespace

std::wstring Wide(const std::string& utf8) {
    std::wstring wide(utf8.size() + 1, L'\0');
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), &wide[0],
                                int(wide.size()));
    wide.resize(size_t(n));
    return wide;
}

Child StartChild(const std::string& commandLine, const std::string& folder,
                 const std::string& outPath, const std::string& errPath) {
    Child child;
    child.outPath = outPath;
    child.errPath = errPath;
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE in = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                            OPEN_EXISTING, 0, nullptr);
    HANDLE out = CreateFileA(outPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                             CREATE_ALWAYS, 0, nullptr);
    HANDLE err = CreateFileA(errPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                             CREATE_ALWAYS, 0, nullptr);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in;
    startup.hStdOutput = out;
    startup.hStdError = err;
    std::wstring line = Wide(commandLine);
    child.started = CreateProcessW(nullptr, &line[0], nullptr, nullptr, TRUE, 0, nullptr,
                                   Wide(folder).c_str(), &startup, &child.process);
    CloseHandle(in);
    CloseHandle(out);
    CloseHandle(err);
    return child;
}

ChildRun WaitForChild(Child& child, DWORD timeoutMs) {
    ChildRun run;
    if (!child.started) return run;
    if (WaitForSingleObject(child.process.hProcess, timeoutMs) == WAIT_TIMEOUT) {
        run.hung = true;
        TerminateProcess(child.process.hProcess, 99);
        WaitForSingleObject(child.process.hProcess, 10000);
    }
    DWORD code = 0;
    GetExitCodeProcess(child.process.hProcess, &code);
    run.exitCode = int(code);
    CloseHandle(child.process.hProcess);
    CloseHandle(child.process.hThread);
    child.started = false;
    ReadWholeFile(child.outPath, &run.out);
    ReadWholeFile(child.errPath, &run.err);
    run.out = WithoutCr(run.out);
    run.err = WithoutCr(run.err);
    return run;
}

ChildRun RunChild(const std::string& commandLine, const std::string& folder,
                  const std::string& name, DWORD timeoutMs) {
    Child child = StartChild(commandLine, folder, folder + "\\" + name + ".out",
                             folder + "\\" + name + ".err");
    return WaitForChild(child, timeoutMs);
}

}  // namespace m4atest
