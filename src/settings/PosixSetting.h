// The engine setting "KeepPosixMetadata" (a DWORD in the engine group, default 0) as restores and
// media copies read it: with it on they give back the Linux metadata a catalog keeps and carry a
// file's times, attributes and owner to its medium copy.
#pragma once

namespace bueng {

// Whether the setting is on. Read under the engine lock, once per operation.
bool KeepPosixMetadataSetting();

}  // namespace bueng
