// Implements channel_tuning.h.
#include "korvane/channel_tuning.h"

#include "korvane/service_key.h"

namespace {

// The space of a group, or -1 when it is in none. A CS group by the rule
// its service keys follow is CS whatever else it is flagged.
int spaceOf(const ChannelGroup* group) {
    bool satellite = group->satellite1 != 0 || group->satellite2 != 0;
    if (isCsGroup(satellite, group->tunerChannel)) return static_cast<int>(tuningSpaceCs);
    if (group->terrestrial1 != 0 || group->terrestrial2 != 0) return static_cast<int>(tuningSpaceTerrestrial);
    return satellite ? static_cast<int>(tuningSpaceBs) : -1;
}

}  // namespace

TuningLookup findServiceTuning(const ChannelTable* table, uint32_t serviceKey, ServiceTuning* out) {
    for (int32_t g = 0; g < table->groups.count; ++g) {
        const ChannelGroup* group = static_cast<const ChannelGroup*>(table->groups.items[g]);
        for (int32_t e = 0; e < group->entries.count; ++e) {
            const ChannelEntry* entry = static_cast<const ChannelEntry*>(group->entries.items[e]);
            if (channelServiceKey(group, entry) != serviceKey) continue;
            if (entry->hidden != 0) return tuningHidden;
            if (group->enabled == 0) return tuningDisabled;
            int space = spaceOf(group);
            if (space < 0) return tuningNoSpace;
            uint32_t channel = 0;
            for (int32_t before = 0; before < g; ++before) {
                const ChannelGroup* other = static_cast<const ChannelGroup*>(table->groups.items[before]);
                if (other->enabled != 0 && spaceOf(other) == space) ++channel;
            }
            out->group = group;
            out->entry = entry;
            out->space = static_cast<uint32_t>(space);
            out->channel = channel;
            return tuningFound;
        }
    }
    return tuningUnknown;
}
