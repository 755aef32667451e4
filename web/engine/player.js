export async function createPlayer() { throw new Error("not yet"); }
