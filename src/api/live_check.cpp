// Implements live_check.h.
#include "api/live_check.h"

#include "api/answer.h"
#include "korvane/host_window.h"
#include "snapshot/snapshot.h"

void handleLiveCheck(RequestContext* context) {
    answerConstant(context, hostIsPresent(context->snapshot->instanceIndex) ? "\xEF\xBB\xBF" "1" : "\xEF\xBB\xBF" "0");
}
