// Versions of the modules a run uses, from their version resources: what the encoder tag of a
// finished file names.
#pragma once

#include <string>

namespace version_info {

// "<ProductName or FileDescription> <version>" of the module file at `path` (UTF-8), e.g.
// "FDK-AAC 2.0.2"; `name` and "version unknown" when the file has no version resource.
// `productFirst`: the product's name and version (a library a module was built from) rather than
// the file's own.
std::string Describe(const wchar_t* path, const char* name, bool productFirst);

// The encoder tag's text: this program, the plug-in and the AAC library the encoder module was
// built from, each with its version.
std::string EncoderText(const char* programVersion, const wchar_t* pluginPath,
                        const wchar_t* aacModulePath);

}  // namespace version_info
