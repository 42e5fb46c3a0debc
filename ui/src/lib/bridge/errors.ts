// The page's one shape for failures, and how a failure becomes a translated message.
import type { Translate } from '$lib/i18n';

export interface ApiError {
  code: string;
  detail: string | null;
}

const trimmedOrNull = (text: string): string | null => {
  const t = text.trim();
  return t === '' ? null : t;
};

/** Brings any failure value into the ApiError shape. */
export function toApiError(value: unknown): ApiError {
  if (value !== null && typeof value === 'object') {
    const code = (value as { code?: unknown }).code;
    if (typeof code === 'string' && code !== '') {
      const detail = (value as { detail?: unknown }).detail;
      return { code, detail: typeof detail === 'string' ? trimmedOrNull(detail) : null };
    }
  }
  if (typeof value === 'string') {
    const text = value.trim();
    if (text === '') return { code: 'internal', detail: null };
    const colon = text.indexOf(':');
    if (colon < 0) return { code: text, detail: null };
    return {
      code: text.slice(0, colon).trim() || 'internal',
      detail: trimmedOrNull(text.slice(colon + 1))
    };
  }
  if (value instanceof Error) {
    return { code: 'internal', detail: value.message === '' ? null : value.message };
  }
  return { code: 'internal', detail: value === undefined ? null : String(value) };
}

export function formatError(error: ApiError): string {
  return error.detail ? `${error.code}: ${error.detail}` : error.code;
}

/** A value already in the ApiError shape: a text `code` and a `detail` member of any value. */
export function isApiError(value: unknown): value is ApiError {
  return (
    value !== null &&
    typeof value === 'object' &&
    typeof (value as { code?: unknown }).code === 'string' &&
    'detail' in value
  );
}

/** A failure as text: an ApiError value formatted, anything else as it converts to text. */
export function errorText(value: unknown): string {
  return isApiError(value) ? formatError(value) : String(value);
}

/** Splits a failure kept as text ("code: detail") into its key and detail. */
export function parseErrorText(text: string): { key: string; detail: string | null } {
  const t = text.trim();
  const colon = t.indexOf(':');
  if (colon < 0) return { key: t, detail: null };
  return { key: t.slice(0, colon).trim(), detail: trimmedOrNull(t.slice(colon + 1)) };
}

export interface ErrorMessage {
  message: string;
  detail: string | null;
}

/** The translated message of a failure kept as text; unknown codes show the fallback. */
export function errorMessage(text: string, translate: Translate, fallbackKey = 'err.generic'): ErrorMessage {
  const { key, detail } = parseErrorText(text);
  const lookupKey = `err.${key}`;
  const message = translate(lookupKey);
  if (message === lookupKey) return { message: translate(fallbackKey), detail: trimmedOrNull(text) };
  return { message, detail };
}

const DFU_KEYS: Record<string, string> = {
  device_timeout: 'err.dfu.range',
  link_lost: 'err.dfu.range',
  transport: 'err.dfu.range',
  reconnect_failed: 'err.dfu.range',
  board_not_ready: 'err.dfu.rejected',
  device_error: 'err.dfu.rejected',
  wrong_data_parameter: 'err.dfu.rejected',
  protocol: 'err.dfu.rejected',
  unsupported_protocol_version: 'err.dfu.rejected',
  internal: 'err.dfu.internal',
  user_aborted: 'err.dfu.cancelled'
};

export interface UpgradeFailure {
  reason: string;
  detail?: string | null;
}

/** The message of a headset update failure, or of none. */
export function upgradeFailureMessage(failure: UpgradeFailure | null | undefined, translate: Translate): ErrorMessage {
  if (!failure) return { message: translate('err.dfu.unknown'), detail: null };
  const key = Object.hasOwn(DFU_KEYS, failure.reason) ? DFU_KEYS[failure.reason] : 'err.dfu.unknown';
  const detail = typeof failure.detail === 'string' ? trimmedOrNull(failure.detail) : null;
  return { message: translate(key), detail };
}
