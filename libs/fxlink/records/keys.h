// Interned key objects: one table of every field name the module uses, so no
// key string is built per access. The keys are split by concern into
// records/keys/<group>.def; a unit includes records/keys/<group>.h for the
// groups it uses, so adding a key rebuilds only the units of its group.
#pragma once

namespace fxlink::keys {

// Interns every key; called once while the module is imported. -1 on error.
int init();

}  // namespace fxlink::keys
