// One private agent root per test process: KZ_ROOT points into a temporary folder
// laid out like an installed agent, with the development settings copied in.
// Call KzTestRoot() before anything asks QAXDPrefix for a path (it reads KZ_ROOT once).
#pragma once
#include <string>

// The root folder (created on first call, removed at exit unless KZ_KEEP_ROOT is set).
const std::string &KzTestRoot();
// Path of a built program or tool: KzAgentPath("qaxd"), KzToolPath("fakemod").
std::string KzAgentPath(const std::string &name);
std::string KzToolPath(const std::string &name);
// Path of a file relative to the build folder ("tests/probe.so") or to the top of the
// sources ("tests/.../golden/x.txt").
std::string KzBuildPath(const std::string &rel);
std::string KzSourcePath(const std::string &rel);
// Small file helpers for tests.
std::string KzReadFile(const std::string &path);
void KzWriteFile(const std::string &path, const std::string &content, int mode = 0644);
// mkdir -p with mode 0755.
void KzMakeDirs(const std::string &path);
// A fresh empty folder below the root.
std::string KzTempDir(const std::string &name);
