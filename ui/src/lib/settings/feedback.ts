// FeedbackRoute, the entry to the feedback form, and the form's own checks.
import { get, writable } from 'svelte/store';
import { setStep, step, type Step } from '$lib/stores/screen';

export interface FeedbackRouteState {
  returnTo: Step;
  message: string;
}

export const feedbackRoute = writable<FeedbackRouteState>({ returnTo: 'settings', message: '' });

/** Opens the form with a starting message; it returns to the step it was opened from. */
export function openFeedback(message = ''): void {
  const current = get(step);
  feedbackRoute.update((r) => ({ returnTo: current === 'feedback' ? r.returnTo : current, message }));
  setStep('feedback');
}

export const MAX_ATTACHMENT_BYTES = 204800;

export interface FeedbackFields {
  name: string;
  email: string;
  message: string;
}
export type FieldErrors = Partial<Record<keyof FeedbackFields, string>>;

const EMAIL = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;

/** Every failing field's error key at once. */
export function validateFeedback(fields: FeedbackFields): FieldErrors {
  const errors: FieldErrors = {};
  if (fields.name.trim() === '') errors.name = 'feedback_error_name_required';
  const email = fields.email.trim();
  if (email === '') errors.email = 'feedback_error_email_required';
  else if (!EMAIL.test(email)) errors.email = 'feedback_error_email_invalid';
  if (fields.message.trim() === '') errors.message = 'feedback_error_message_required';
  return errors;
}

/** Standard base64 of the bytes. */
export function toBase64(bytes: Uint8Array): string {
  let text = '';
  const step = 0x8000;
  for (let i = 0; i < bytes.length; i += step) text += String.fromCharCode(...bytes.subarray(i, i + step));
  return btoa(text);
}

/** The error notice's key for a failed send. */
export function sendErrorKey(code: string): string {
  return code.startsWith('report_') ? `err.${code}` : 'feedback_error_send_failed';
}
