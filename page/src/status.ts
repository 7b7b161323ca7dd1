// What the status line shows besides its text: its modifier and the hint under it.
import { failureHint } from './hints';

/** The status line's modifier follows from its first character alone. */
export function statusModifier(text: string): 'success' | 'error' | null {
  if (text.startsWith('✅')) return 'success';
  if (text.startsWith('❌')) return 'error';
  return null;
}

/** Only a failure gets a hint, and only when one of the rules knows its cause. */
export function statusHint(text: string): string {
  return statusModifier(text) === 'error' ? failureHint(text) : '';
}
