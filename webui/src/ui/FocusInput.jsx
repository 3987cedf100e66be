import { useFocusOnMount } from '../lib/store.js';

// An input that takes the focus when it appears.
export function FocusInput(props) {
  return <input class="field" ref={useFocusOnMount()} {...props} />;
}
