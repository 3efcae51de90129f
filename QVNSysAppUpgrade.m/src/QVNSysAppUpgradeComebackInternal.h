#pragma once
// Inside the upgrade client: how a launcher's come-back reaches this
// process, and how its installer is started.
//
// A launcher announces its come-back as an event record of its channel.
// Here a channel is a folder (QVN_QORV_EVENT_SPOOL names the folder of the
// channels, by default "kt7-events" under the user's runtime folder, 0700):
// each file moved (or written and closed) into the channel's folder is one
// event, an XML record whose System element holds EventID, Task and
// Provider Name. Only files that arrive after the subscription count.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "KT7Export.h"
#include "KT7WinTypes.h"

#define QVNSYS_EVT_INVALID_QUERY 15001u
#define QVNSYS_EVT_CHANNEL_NOT_FOUND 15007u
#define QVNSYS_EVT_ACTION_DELIVER 1

class QVNSysAppUpgradeEventSubscription;
struct KT7_TEST_API QVNSysAppUpgradeEventSubscriptionClose {
  void operator()(QVNSysAppUpgradeEventSubscription* s) const;
};
using QVNSysAppUpgradeEventSubscriptionPtr =
    std::unique_ptr<QVNSysAppUpgradeEventSubscription, QVNSysAppUpgradeEventSubscriptionClose>;

// Subscribes to future events of `channel` matching `query` (the form
// "Event/System[(EventID=N)and(Task=N)]/Provider[@Name='...']"). Null with
// `error` set to 15001 (bad query), 15007 (no such channel) or an errno.
// The callback runs on the subscription's own thread.
KT7_TEST_API QVNSysAppUpgradeEventSubscriptionPtr QVNSysAppUpgradeSubscribe(const std::string& channel,
                                                                            const std::string& query,
                                                                            std::function<DWORD(int action)> callback,
                                                                            DWORD& error);
KT7_TEST_API void QVNSysAppUpgradeUnsubscribe(QVNSysAppUpgradeEventSubscriptionPtr& subscription);

// The folder of a channel (for the writers of events and the tests).
KT7_TEST_API std::string QVNSysAppUpgradeChannelFolder(const std::string& channel);

// Runs `argv` (argv[0] looked up on PATH, no shell) and waits for it: 0 with
// its exit code, or an errno when it cannot be started or waited for.
KT7_TEST_API int QVNSysAppUpgradeRunAndWait(const std::vector<std::string>& argv, int& exitCode);
