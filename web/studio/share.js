// The song as text in a share link (deflated, base64url, after #song=) and in
// the browser's storage, so a link or a reload brings back exactly the song.

const kAutosaveKey = 'octobass-studio:song';
const kPreviousKey = 'octobass-studio:previous';

async function deflate(bytes, format, compress) {
  const stream = new Blob([bytes]).stream().pipeThrough(
    compress ? new CompressionStream(format) : new DecompressionStream(format));
  return new Uint8Array(await new Response(stream).arrayBuffer());
}

export async function shareLink(text, base) {
  const packed = await deflate(new TextEncoder().encode(text), 'deflate-raw', true);
  let binary = '';
  for (const byte of packed) binary += String.fromCharCode(byte);
  const encoded = btoa(binary).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
  const url = new URL(base);
  url.hash = `song=${encoded}`;
  return url.href;
}

// The song text a link carries, null when it carries none; throws on a
// damaged link.
export async function songFromLink(hash) {
  const match = /^#song=([A-Za-z0-9_-]+)$/.exec(hash);
  if (!match) return null;
  const binary = atob(match[1].replace(/-/g, '+').replace(/_/g, '/'));
  const bytes = Uint8Array.from(binary, (c) => c.charCodeAt(0));
  return new TextDecoder('utf-8', { fatal: true }).decode(await deflate(bytes, 'deflate-raw', false));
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
