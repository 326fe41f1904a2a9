#pragma once

// Small files of the security layer (keys, certificates, the users file):
// read with a size limit, written whole through a temporary file and a
// rename with the mode they must have, so that no reader ever sees half a
// file and a secret is never readable by others, not even for a moment.

#include <string>
#include <sys/types.h>

namespace opcua {

// False when the file is missing, unreadable or larger than maxBytes.
bool ReadSmallFile(const std::string& path, size_t maxBytes, std::string& bytes);
bool WriteFileAtomic(const std::string& path, const std::string& bytes, mode_t mode);
// The same, but the file is put at path only where nothing stands (a file,
// folder or link, even one that leads nowhere); false with errno EEXIST when
// something does, and then nothing is written.
bool WriteFileNoReplace(const std::string& path, const std::string& bytes, mode_t mode);
// Renames without replacing anything at the new name (false with errno
// EEXIST then).
bool RenameNoReplace(const std::string& from, const std::string& to);
// Creates the folder and its parents with the mode (existing ones keep theirs).
bool MakeFolder(const std::string& path, mode_t mode);
// name under folder, with one slash between them.
std::string JoinPath(const std::string& folder, const std::string& name);

// Where the certificate store and the users file report what they noticed
// (standard error until the server points it at its log). They are a
// library of their own, so that the administration can use them without
// the server.
using SecurityLogSink = void (*)(const std::string& line);
void SetSecurityLogSink(SecurityLogSink sink);
void SecurityLog(const std::string& line);

}  // namespace opcua
