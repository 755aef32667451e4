// The song as text in a share link (deflated, base64url, after #song=) and in
// the browser's storage, so a link or a reload brings back exactly the song.
// A link is untrusted input: its size is checked before anything is decoded,
// it is inflated a little at a time and stopped at the pattern reader's
// limit, and a damaged link is answered with what is wrong with it.

const kAutosaveKey = 'octobass-studio:song';
const kPreviousKey = 'octobass-studio:previous';

// The most characters after #song=: a 4 MiB song of ordinary rows deflates
// to well below this; anything longer is refused before it is decoded.
export const MAX_LINK_CHARS = 512 * 1024;
// The pattern reader's file size limit, for the inflated text.
export const MAX_SONG_BYTES = 4 * 1024 * 1024;
// Input fed to the inflater at a time: deflate expands a byte to at most
// about 1,032, so no step inflates more than about 1 MiB past the limit.
const kInflateChunk = 1024;

export class ShareLinkError extends Error {
  constructor(message) {
    super(message);
    this.name = 'ShareLinkError';
  }
}

function chunkedStream(bytes) {
  let at = 0;
  return new ReadableStream({
    pull(controller) {
      if (at >= bytes.length) {
        controller.close();
        return;
      }
      controller.enqueue(bytes.subarray(at, at + kInflateChunk));
      at += kInflateChunk;
    },
  }, { highWaterMark: 0 });
}

async function deflate(bytes) {
  const stream = new Blob([bytes]).stream().pipeThrough(new CompressionStream('deflate-raw'));
  return new Uint8Array(await new Response(stream).arrayBuffer());
}

// Inflates raw deflate data, refusing more than MAX_SONG_BYTES of output.
async function inflate(bytes) {
  const reader = chunkedStream(bytes).pipeThrough(new DecompressionStream('deflate-raw')).getReader();
  const chunks = [];
  let total = 0;
  try {
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      total += value.length;
      if (total > MAX_SONG_BYTES) {
        reader.cancel().catch(() => {});
        throw new ShareLinkError(`the song in the link is larger than 4 MiB (${MAX_SONG_BYTES} bytes) when inflated, `
          + 'the pattern reader\'s limit');
      }
      chunks.push(value);
    }
  } catch (error) {
    if (error instanceof ShareLinkError) throw error;
    throw new ShareLinkError('the link does not hold deflate data: it was cut short or changed');
  }
  const out = new Uint8Array(total);
  let at = 0;
  for (const chunk of chunks) {
    out.set(chunk, at);
    at += chunk.length;
  }
  return out;
}

export async function shareLink(text, base) {
  const packed = await deflate(new TextEncoder().encode(text));
  let binary = '';
  for (const byte of packed) binary += String.fromCharCode(byte);
  const encoded = btoa(binary).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
  const url = new URL(base);
  url.hash = `song=${encoded}`;
  return url.href;
}

// The song text a link carries, null when it carries none; throws a
// ShareLinkError saying what is wrong with a damaged link.
export async function songFromLink(hash) {
  if (typeof hash !== 'string' || !hash.startsWith('#song=')) return null;
  const encoded = hash.slice(6);
  if (encoded.length > MAX_LINK_CHARS) {
    throw new ShareLinkError(`the link is ${encoded.length} characters long, more than the ${MAX_LINK_CHARS} `
      + 'a shared song may have: share the song as a file instead');
  }
  const bad = /[^A-Za-z0-9_-]/.exec(encoded);
  if (bad) {
    const shown = JSON.stringify(bad[0]);
    throw new ShareLinkError(`the link has a character a song link never holds: ${shown} at character ${bad.index + 1} `
      + 'after #song=');
  }
  if (encoded.length === 0 || encoded.length % 4 === 1) {
    throw new ShareLinkError('the link is cut short: it ends in the middle of a character group');
  }
  const binary = atob(encoded.replace(/-/g, '+').replace(/_/g, '/'));
  const bytes = Uint8Array.from(binary, (c) => c.charCodeAt(0));
  const text = await inflate(bytes);
  try {
    return new TextDecoder('utf-8', { fatal: true }).decode(text);
  } catch {
    throw new ShareLinkError('the song in the link is not UTF-8 text');
  }
}

// The address without its #song=, in place: a reload then opens the
// autosaved song, with the edits made since.
export function cleanAddress() {
  const url = new URL(location.href);
  url.hash = '';
  history.replaceState(history.state, '', url.href.replace(/#$/, ''));
}

export function autosaved() {
  try {
    return localStorage.getItem(kAutosaveKey);
  } catch {
    return null;
  }
}

export function autosave(text) {
  try {
    localStorage.setItem(kAutosaveKey, text);
    return true;
  } catch {
    return false;  // storage full or refused: the song stays in the page
  }
}

// Before a share link replaces the autosaved song, the latter is kept aside.
export function keepPrevious() {
  const text = autosaved();
  if (text === null) return;
  try {
    localStorage.setItem(kPreviousKey, text);
  } catch {
    // nothing more to keep it in
  }
}

// The song kept aside, once: it is forgotten as it is given.
export function takePrevious() {
  try {
    const text = localStorage.getItem(kPreviousKey);
    localStorage.removeItem(kPreviousKey);
    return text;
  } catch {
    return null;
  }
}

// A notice after the status line offering the song kept aside, once:
// restore(text) opens it. Nothing is shown when none was kept.
export function offerPrevious(after, restore) {
  let text;
  try {
    text = localStorage.getItem(kPreviousKey);
  } catch {
    text = null;
  }
  if (text === null) return null;
  const notice = document.createElement('p');
  notice.id = 'previous-notice';
  notice.textContent = 'The shared song replaced your autosaved one. ';
  const button = document.createElement('button');
  button.type = 'button';
  button.textContent = 'Restore my previous song';
  const dismiss = document.createElement('button');
  dismiss.type = 'button';
  dismiss.textContent = 'Keep the shared song';
  button.addEventListener('click', () => {
    notice.remove();
    const previous = takePrevious();
    if (previous !== null) restore(previous);
  });
  dismiss.addEventListener('click', () => {
    notice.remove();
    takePrevious();
  });
  notice.append(button, ' ', dismiss);
  after.after(notice);
  return notice;
}
