// Records of the fake core shared by the browser tests that need a connected headset.

export const HEADSET_ID = 'a1b2c3d4e5f6';
export const FREQS = [30, 55, 120, 250, 450, 600, 1000, 2500, 4000, 10000];

/** A connected HQZ70.3's snapshot; `state` replaces slices of its device state. */
export function headsetSnapshot(state = {}) {
  return {
    sessionId: 1,
    deviceId: HEADSET_ID,
    btName: 'Tovra HQZ70.3',
    model: 'HQZ70.3',
    firmwareGate: null,
    livePolling: false,
    state: {
      info: {
        features: { features: [5, 7, 8, 31].map((id) => ({ id, version: id === 31 ? 3 : 1 })) },
        firmwareVersion: '1.4.7'
      },
      battery: { supported: [], levels: [], percent: 72 },
      anc: null,
      eq: null,
      multipoint: true,
      streaming: null,
      promptVolume: null,
      name: null,
      auracast: null,
      ...state
    }
  };
}

/** The search list's record of that headset, paired and not connected. */
export const headsetRecord = () => ({
  id: HEADSET_ID,
  name: 'Tovra HQZ70.3',
  paired: true,
  connected: false,
  dongle: false
});

/** A dongle's live record: idle, able to pair, no headset. */
export function dongleLive(deviceId, overrides = {}) {
  return {
    deviceId,
    firmware: '3.1',
    buildId: 7,
    channel: 'production',
    consumer: true,
    codecs: ['sbc', 'aptx_adaptive', 'lc3'],
    canSetMode: true,
    canSetModeDuringCall: false,
    canPair: true,
    canForceCodec: false,
    canEditBroadcast: false,
    mode: 'hq',
    transportPolicy: 'auto',
    requestedMode: null,
    requestedTransportPolicy: null,
    connection: 'disconnected',
    activeTransport: null,
    codec: 'none',
    adaptiveMode: null,
    radioRateHz: null,
    bitrate: null,
    streaming: false,
    call: false,
    pairing: false,
    transitioning: false,
    broadcastStreaming: false,
    usbSpeaker: false,
    usbMicrophone: false,
    remembered: 1,
    peer: null,
    tunnel: true,
    headsetRoute: null,
    controlTarget: null,
    localMicMute: null,
    ...overrides
  };
}
