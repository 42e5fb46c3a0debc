// Texts of the Auracast states and signal ratings.
export const AURACAST_STATE_KEYS: Record<string, string> = {
  syncing: 'auracast_state_syncing',
  streaming: 'auracast_state_streaming',
  codeRequired: 'auracast_state_code_required',
  badCode: 'auracast_state_bad_code',
  failed: 'auracast_state_failed'
};

export const SIGNAL_KEYS: Record<string, string> = {
  strong: 'auracast_signal_strong',
  good: 'auracast_signal_good',
  weak: 'auracast_signal_weak',
  poor: 'auracast_signal_poor',
  unknown: 'auracast_signal_unknown'
};
