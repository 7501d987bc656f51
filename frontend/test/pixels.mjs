// Largest difference of any colour channel between two screenshots, compared
// in the page itself (it decodes PNG without a library).
export async function largestDifference(page, a, b) {
  return page.evaluate(async ([pa, pb]) => {
    const load = async (b64) => {
      const img = new Image();
      img.src = `data:image/png;base64,${b64}`;
      await img.decode();
      const c = document.createElement('canvas');
      c.width = img.width;
      c.height = img.height;
      const ctx = c.getContext('2d');
      ctx.drawImage(img, 0, 0);
      return ctx.getImageData(0, 0, c.width, c.height).data;
    };
    const [x, y] = [await load(pa), await load(pb)];
    let worst = x.length === y.length ? 0 : 255;
    for (let i = 0; i < x.length && i < y.length; i++) worst = Math.max(worst, Math.abs(x[i] - y[i]));
    return worst;
  }, [a.toString('base64'), b.toString('base64')]);
}
