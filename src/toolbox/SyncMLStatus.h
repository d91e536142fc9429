// The SyncML status numbers that the engine, its clients and the mapping database write and
// compare. They are the plain numbers of the SyncML protocol: an item's status, a mapping row's
// status and the status parameter of every client call carry them unchanged.
//
// The sync types a SyncReq asks for and answers are alert codes written as decimal text: "200"
// asks for a fast (two-way) sync, "201" for a slow sync.
#pragma once

#include <cstdint>

namespace halyard {

// Success.
inline constexpr int32_t SML_STATUS_OK = 200;
// The item was added; also the answer of a device SyncReq that goes on.
inline constexpr int32_t SML_STATUS_ITEM_ADDED = 201;
// The item is not there.
inline constexpr int32_t SML_STATUS_NOT_FOUND = 404;
// The device is full: the last transfer of the item failed.
inline constexpr int32_t SML_STATUS_DEVICE_FULL = 420;
// Failure.
inline constexpr int32_t SML_STATUS_FAILED = 500;
// Busy, retry later: the engine serves another session.
inline constexpr int32_t SML_STATUS_BUSY = 503;
// The engine requires a slow sync of the type.
inline constexpr int32_t SML_STATUS_SLOW_SYNC_REQUIRED = 508;
// The user deleted the item on the device and the deletion was not passed to the PIM.
inline constexpr int32_t SML_STATUS_USER_DELETED = 800;
// No synchronisation of this type: the PIM refuses an object type it does not keep.
inline constexpr int32_t SML_STATUS_NO_SYNC = 801;
// The PIM failed the last transfer of the item.
inline constexpr int32_t SML_STATUS_PIM_FAILED = 802;
// The engine deleted the item from the device on the user's behalf (user delete on the server
// side).
inline constexpr int32_t SML_STATUS_USER_DELETE_SERVER = 805;

// The alert codes of the sync types, as numbers and as the text a SyncReq carries.
inline constexpr int32_t SML_ALERT_TWO_WAY = 200;
inline constexpr int32_t SML_ALERT_SLOW_SYNC = 201;
inline constexpr char16_t SML_SYNC_TYPE_FAST[] = u"200";
inline constexpr char16_t SML_SYNC_TYPE_SLOW[] = u"201";

}  // namespace halyard
