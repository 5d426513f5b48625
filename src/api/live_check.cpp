// Implements live_check.h.
#include "api/live_check.h"

#include "api/answer.h"
#include "korvane/host_window.h"

void liveCheckHandler(RequestContext* context) {
    answerConstant(context, hostIsPresent() ? "\xEF\xBB\xBF" "1" : "\xEF\xBB\xBF" "0");
}
